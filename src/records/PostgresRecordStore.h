// Production records in a PostgreSQL database that a line's stations share. Records are first committed
// to a local SQLite queue and sent from there by a thread of their own, so a server that is away costs
// nothing but delay: they wait and are sent, once each, when it is back.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "records/RecordStore.h"

namespace tarvel {

std::unique_ptr<RecordStore> OpenPostgresRecordStore(const std::string& url, const std::filesystem::path& queueFile);

}  // namespace tarvel
