#include "records/PostgresRecordStore.h"

namespace tarvel {

std::unique_ptr<RecordStore> OpenPostgresRecordStore(const std::string& url, const std::filesystem::path&) {
  throw RecordError("records URL \"" + url + "\": PostgreSQL is not supported yet");
}

}  // namespace tarvel
