#include "records/RecordStore.h"

#include "records/PostgresRecordStore.h"
#include "records/SqliteRecordStore.h"

namespace tarvel {

std::string RecordColumnDefinitions(std::string_view RecordField::*type) {
  std::string sql;
  for (const RecordField& f : RecordFields()) {
    if (!sql.empty()) sql += ",\n";
    sql += "  ";
    sql += f.name;
    sql += ' ';
    sql += f.*type;
    if (!f.nullable) sql += " NOT NULL";
    if (!f.constraint.empty()) (sql += ' ') += f.constraint;
  }
  return sql;
}

const std::string& RecordColumnList() {
  static const std::string kList = [] {
    std::string list;
    for (std::string_view name : RecordFieldNames()) {
      if (!list.empty()) list += ", ";
      list += name;
    }
    return list;
  }();
  return kList;
}

std::optional<RecordFilter> DuplicatesFilter(const RecordFilter& filter) {
  if (filter.ok == false) return std::nullopt;
  RecordFilter good = filter;
  good.ok.reset();
  return good;
}

bool IsPostgresUrl(const std::string& url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& url, const std::filesystem::path& queueFile) {
  if (url.starts_with("sqlite:")) {
    const std::string path = url.substr(7);
    if (path.empty()) throw RecordError("the records URL sqlite: names no file");
    // With no queue the store is only read: a file others write may be read-only for this user.
    return std::make_unique<SqliteRecordStore>(path, !queueFile.empty());
  }
  if (IsPostgresUrl(url)) return OpenPostgresRecordStore(url, queueFile);
  throw RecordError("records URL \"" + url + "\": give sqlite:PATH or postgresql://...");
}

}  // namespace tarvel
