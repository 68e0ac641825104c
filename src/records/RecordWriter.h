// Writes production records on a thread of its own, so a slow disk or a busy database never stalls the
// loop thread, and tells the loop thread when each record is committed (or why it is not). Records that
// arrive while a commit runs go into the next one: a burst of results costs one commit, not one each.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/EventLoop.h"
#include "records/RecordStore.h"

namespace tarvel {

class RecordWriter {
 public:
  // Called on the loop thread for every record, in the order they were submitted: error is empty once
  // the record is committed, otherwise it says why the record was not stored.
  using Committed = std::function<void(const ProductionRecord& record, const std::string& error)>;

  RecordWriter(std::unique_ptr<RecordStore> store, EventLoop& loop, Committed committed);
  // Writes what is queued, then stops. Results not yet told are dropped with the writer.
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Queues a record. Blocks while kCapacity records wait for the disk (a disk that slow holds the
  // results back rather than losing them).
  void submit(ProductionRecord record);
  // Waits until every queued record is written, then tells their results at once. On the loop thread.
  void finish();

  RecordStore& store() { return *store_; }
  static constexpr size_t kCapacity = 100000;
  static constexpr size_t kBatch = 2000;  // records per commit at most

 private:
  void run();
  void deliver();

  std::unique_ptr<RecordStore> store_;
  EventLoop& loop_;
  Committed committed_;
  std::mutex mutex_;
  std::condition_variable wake_, space_, idle_;
  std::deque<ProductionRecord> queue_;
  std::vector<std::pair<ProductionRecord, std::string>> done_;  // written, not yet told
  bool writing_ = false, stop_ = false, deliveryPosted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread thread_;
};

}  // namespace tarvel
