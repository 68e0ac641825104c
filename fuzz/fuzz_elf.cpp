// ELF files as main-flash files. Header: image offset u32; the rest is the file.
#include <vector>

#include "FuzzSupport.h"
#include "base/Files.h"
#include "base/InfoLog.h"
#include "image/ElfFile.h"

using namespace tarvel;
using namespace tarvel::fuzz;

// Writes the input after its offset to a scratch file, loads that file as ELF into a shared image,
// and checks that the result code, the reported issues and the load statistics agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One image, never freed, serves every input of the process, so its load statistics are reset
  // before each load.
  static MemoryImage* image = new MemoryImage();
  Input in(data, size);
  const uint32_t imageOffset = in.u32();
  const auto path = ScratchDir::get().write("in.elf", in.rest());

  std::vector<ReadIssue> issues;
  const ReadIssueSink sink = [&](const ReadIssue& i) {
    issues.push_back(i);
    return ReadDecision::GoOn;
  };
  InfoLog log([] { return std::string("00:00:00"); });
  // With these bounds, a load that placed nothing leaves them exactly as set.
  image->LowestLoadedAddress = 0xFFFFFFFF;
  image->HighestLoadedAddress = 0;
  try {
    const ElfLoadResult r = LoadElfFile(path, *image, imageOffset, sink, log);
    Check(r.Code >= 0 && r.Code <= kElfBadProgramHeaderTable, "an unknown result code");
    // A nonzero code must come with exactly one BadElfHeader issue that carries the same code.
    Check(r.Code == 0 ? issues.empty()
                      : issues == std::vector<ReadIssue>{{ReadIssueKind::BadElfHeader, 0, 0, r.Code}},
          "a header error without its issue, or an issue without one");
    if (r.Code != 0)
      Check(image->LowestLoadedAddress == 0xFFFFFFFF && image->HighestLoadedAddress == 0,
            "a file with a header error changed the load statistics");
  } catch (const FileError&) {
    // A file that ends inside its program header table or a segment.
  }
  // This is checked whether or not the load threw a FileError.
  if (image->LowestLoadedAddress != 0xFFFFFFFF)
    Check(image->LowestLoadedAddress <= image->HighestLoadedAddress, "the lowest address lies above the highest");
  return 0;
}
