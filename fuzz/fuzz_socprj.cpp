// SoC project files: the whole file as the input.
#include "FuzzSupport.h"
#include "base/Files.h"
#include "base/InfoLog.h"
#include "image/SocProject.h"

using namespace tarvel;
using namespace tarvel::fuzz;

// Each input is written whole to a scratch file and loaded. The load must either end with code 0
// and no issue, or with the wrong-format code and exactly one issue.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The image is made once and kept across inputs. Only FileByteSum is reset for each run, so
  // other contents carry over from earlier inputs.
  static MemoryImage* image = new MemoryImage();
  const std::span<const uint8_t> file(data, size);
  const auto path = ScratchDir::get().write("in.socprj", file);

  int issues = 0;
  // Counts each issue and always answers GoOn, so the load is never stopped at an issue.
  const ReadIssueSink sink = [&](const ReadIssue&) {
    ++issues;
    return ReadDecision::GoOn;
  };
  InfoLog log([] { return std::string("00:00:00"); });
  // FileByteSum is zeroed so that after a FileError it holds only this file's sum. That sum is
  // compared with fileSum, which wraps the same way in uint32_t.
  image->FileByteSum = 0;
  uint32_t fileSum = 0;
  for (uint8_t b : file) fileSum += b;
  try {
    const SocProjectResult r = LoadSocProject(path, *image, sink, log);
    Check(r.Code == 0 || r.Code == kSocProjectWrongFormat, "an unknown result code");
    Check(issues == (r.Code == 0 ? 0 : 1), "an issue for a file read whole, or a wrong format without its issue");
  } catch (const FileError&) {
    // The file ends early: every byte was read on the way.
    Check(image->FileByteSum == fileSum, "a truncated file's byte sum is not the sum of all its bytes");
  }
  return 0;
}
