// Template part of RecordRouting.h.
namespace tarvel {

template <class Parse, class Stop>
void ReadRecordLines(std::string_view text, RecordReaderState& state, const ReadIssueSink& issues, Parse parse,
                     Stop stop) {
  RecordReadResult& result = state.result;
  int lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNumber;
    if (line.size() < 3) continue;
    if (stop(line)) break;
    state.line = lineNumber;
    const int code = parse(line);
    if (result.aborted) break;
    if (code == kRecordOk) continue;
    if (issues(ReadIssue{ReadIssueKind::BadLine, lineNumber, 0, code}) == ReadDecision::Stop) {
      result.aborted = true;
      break;
    }
  }
}

}  // namespace tarvel
