// Production records in a PostgreSQL database that a line's stations share. Records are first committed
// to a local SQLite queue and sent from there by a thread of their own, so a server that is away costs
// nothing but delay: they wait and are sent, once each, when it is back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ops/SerialNumberStore.h"
#include "records/RecordStore.h"

namespace tarvel {

// Opens the store at a libpq URL, with its queue at `queueFile`. The server need not answer now: the
// queue takes the records meanwhile. Throws RecordError for a URL libpq cannot read, a login or database
// the server refuses, or a schema newer than this program's.
std::unique_ptr<RecordStore> OpenPostgresRecordStore(const std::string& url, const std::filesystem::path& queueFile);

// The longest a reservation of the line's serial numbers waits for the server, connecting included.
inline constexpr int kSerialNumberingWaitSeconds = 3;

// The line's serial numbers, in the records database at a libpq URL (the table serial_numbers, made with
// the records' schema). Connects at the first reservation and keeps the connection. Throws RecordError
// for a URL libpq cannot read; take() throws RecordError when the server cannot be reached or refuses.
std::unique_ptr<SerialNumbering> OpenPostgresSerialNumbering(const std::string& url);

}  // namespace tarvel
