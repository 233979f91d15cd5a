// The log parser's working copy with good, corrupt, truncated and oversized bzip2 input.
#include "KoL/LogWorkingCopy.hpp"

#include "KoL/QuillaneException.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <bzlib.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Compresses in one call. The buffer has libbz2's documented worst-case size, the input plus 1%
// plus 600 bytes (303600 for 300000 bytes), so even incompressible data fits.
std::string bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  // In and out: the room in the buffer before the call, the compressed size after it.
  unsigned length = static_cast<unsigned>(out.size());
  // libbz2 takes the source as a non-const pointer but only reads it, hence the cast. 9 picks 900k
  // blocks; the zeros mean no messages and the default work factor.
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                          static_cast<unsigned>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 failed");
  out.resize(length);
  return out;
}

using testsupport::ProcessStateGuard;

// Gives the same text on every run. The factor scatters the row numbers (0, 919, 838, ...), and
// they repeat only after 1000 rows.
std::string sample_log(std::size_t size) {
  std::string data;
  for (std::size_t i = 0; data.size() < size; ++i) data += "row " + std::to_string(i * 7919 % 1000) + "\n";
  // The loop overshoots by up to a row; the cut makes the size exact, which the size-cap test
  // counts on.
  data.resize(size);
  return data;
}

TEST(LogWorkingCopy, CopyLogUncompressed) {
  TempDir dir{"logcopy"};
  testsupport::write_file(dir / "log.sqlite3", "SQLite format 3\0 and more");
  testsupport::write_file(dir / "empty.sqlite3", "");
  KoL::copy_log_to(dir / "log.sqlite3", false, dir / "copy", KoL::max_decompressed_log_bytes);
  EXPECT_EQ(testsupport::read_file(dir / "copy"), testsupport::read_file(dir / "log.sqlite3"));
  // The target still holds the first copy, so a size of 0 also shows that old content is replaced.
  KoL::copy_log_to(dir / "empty.sqlite3", false, dir / "copy", KoL::max_decompressed_log_bytes);
  EXPECT_TRUE(fs::exists(dir / "copy"));
  EXPECT_EQ(fs::file_size(dir / "copy"), 0u);
  // A source that cannot be opened is a system error, unlike a bad stream, which gives a
  // QuillaneException.
  EXPECT_THROW(KoL::copy_log_to(dir / "missing", false, dir / "copy", 100), std::system_error);
}

TEST(LogWorkingCopy, CopyLogDecompresses) {
  TempDir dir{"logcopy"};
  const std::string data = sample_log(300000); // several output buffers
  testsupport::write_file(dir / "log.bz2", bzip2(data));
  KoL::copy_log_to(dir / "log.bz2", true, dir / "copy", KoL::max_decompressed_log_bytes);
  EXPECT_EQ(testsupport::read_file(dir / "copy"), data);

  // Concatenated streams decompress as one file, as the bzip2 tool does.
  testsupport::write_file(dir / "two.bz2", bzip2("first ") + bzip2("second"));
  // Stopping at the end of the first stream would leave just "first ".
  KoL::copy_log_to(dir / "two.bz2", true, dir / "copy", 100);
  EXPECT_EQ(testsupport::read_file(dir / "copy"), "first second");

  // An empty log compresses to a valid stream.
  testsupport::write_file(dir / "empty.bz2", bzip2(""));
  KoL::copy_log_to(dir / "empty.bz2", true, dir / "copy", 100);
  EXPECT_EQ(fs::file_size(dir / "copy"), 0u);
}

struct BadStreamCase {
  const char* name;
  std::string bytes;
};

// Each bad input must throw and leave the earlier copy as it was.
TEST(LogWorkingCopy, CopyLogBadStreamsFailCleanly) {
  TempDir dir{"logcopy"};
  const std::string good = bzip2(sample_log(50000));
  std::string corrupt = good;
  // Inverting a byte always changes it, so all 16 bytes in the middle differ from the good stream.
  for (std::size_t i = good.size() / 2; i < good.size() / 2 + 16; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  // Without its last byte the stream never reaches its end mark, even though all the data could be
  // decoded. The empty file holds no stream at all, unlike a compressed empty log, which is valid.
  const BadStreamCase cases[] = {
      {"corrupt middle", corrupt},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated at the end", good.substr(0, good.size() - 1)},
      {"not bzip2", "SQLite format 3"},
      {"empty file", ""},
      {"trailing garbage", good + "garbage"},
  };
  testsupport::write_file(dir / "copy", "earlier copy");
  for (const auto& c : cases) {
    testsupport::write_file(dir / "bad.bz2", c.bytes);
    EXPECT_THROW(KoL::copy_log_to(dir / "bad.bz2", true, dir / "copy", KoL::max_decompressed_log_bytes),
                 KoL::QuillaneException)
        << c.name;
    EXPECT_EQ(testsupport::read_file(dir / "copy"), "earlier copy") << c.name; // no partial output in its place
    // A temporary file left behind by the failed call would show up here.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.bz2", "copy"})) << c.name;
  }
}

TEST(LogWorkingCopy, CopyLogCapsDecompressedSize) {
  TempDir dir{"logcopy"};
  const std::string data = sample_log(200000);
  testsupport::write_file(dir / "log.bz2", bzip2(data));
  KoL::copy_log_to(dir / "log.bz2", true, dir / "copy", data.size()); // exactly at the cap
  EXPECT_EQ(testsupport::read_file(dir / "copy"), data);
  // With the first copy gone, the directory check below proves that the failed call leaves no
  // output.
  fs::remove(dir / "copy");
  try {
    // One byte too few: 200000 - 1 gives the 199999 in the message.
    KoL::copy_log_to(dir / "log.bz2", true, dir / "copy", data.size() - 1);
    FAIL() << "no failure past the cap";
  } catch (const KoL::QuillaneException& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds the limit of 199999 bytes"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"log.bz2"});
  // 2 GiB, one more than a signed 32-bit integer can hold.
  EXPECT_EQ(KoL::max_decompressed_log_bytes, 2147483648u);
}

TEST(LogWorkingCopy, CopyLogForParsingUsesWorkingCopyPath) {
  ProcessStateGuard guard("QUILLANE_RESOURCES");
  TempDir dir{"logcopy"};
  fs::create_directories(dir.path() / "cache" / "files");
  testsupport::write_file(dir / "log.bz2", bzip2("db bytes"));
  // The returned path is relative, so the working directory decides where the copy lands.
  fs::current_path(dir.path());
  EXPECT_EQ(KoL::copy_log_for_parsing(dir / "log.bz2", true), "cache/files/temp-logparse-file.sqlite3");
  EXPECT_EQ(testsupport::read_file(dir / "cache/files/temp-logparse-file.sqlite3"), "db bytes");
}

} // namespace
