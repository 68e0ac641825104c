// Production records in a PostgreSQL database that a line's stations share. Records are first committed
// to a local SQLite queue and sent from there by a thread of their own, so a server that is away costs
// nothing but delay: they wait and are sent, once each, when it is back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "records/RecordStore.h"

namespace tarvel {

// Opens the store at a libpq URL, with its queue at `queueFile`. The server need not answer now: the
// queue takes the records meanwhile. Throws RecordError for a URL libpq cannot read, a login or database
// the server refuses, or a schema newer than this program's.
std::unique_ptr<RecordStore> OpenPostgresRecordStore(const std::string& url, const std::filesystem::path& queueFile);

}  // namespace tarvel
