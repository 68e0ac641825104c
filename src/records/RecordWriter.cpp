#include "records/RecordWriter.h"

namespace tarvel {

RecordWriter::RecordWriter(std::unique_ptr<RecordStore> store, EventLoop& loop, Committed committed)
    : store_(std::move(store)), loop_(loop), committed_(std::move(committed)), thread_([this] { run(); }) {}

RecordWriter::~RecordWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RecordWriter::submit(ProductionRecord record) {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return queue_.size() < kCapacity; });
  queue_.push_back(std::move(record));
  wake_.notify_one();
}

void RecordWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left
    std::vector<ProductionRecord> batch;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    writing_ = true;
    space_.notify_all();
    lock.unlock();
    std::string error;
    try {
      store_->append(batch);
    } catch (const std::exception& e) {
      error = e.what();
    }
    lock.lock();
    writing_ = false;
    for (ProductionRecord& r : batch) done_.emplace_back(std::move(r), error);
    if (!deliveryPosted_) {
      deliveryPosted_ = true;
      loop_.post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) deliver();
      });
    }
    idle_.notify_all();
  }
}

void RecordWriter::deliver() {
  std::vector<std::pair<ProductionRecord, std::string>> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(done_);
    deliveryPosted_ = false;
  }
  for (const auto& [record, error] : done) committed_(record, error);
}

void RecordWriter::finish() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !writing_; });
  }
  deliver();
}

}  // namespace tarvel
