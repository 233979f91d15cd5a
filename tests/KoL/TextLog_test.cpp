// Text-log pieces below the character-state layer: the masking of secrets in logged texts
// (a table of lines in and lines out) and the batch of the text-log thread, which gathers
// each file's lines and writes them with one write when it ends.
#include "KoL/TextLog.hpp"

#include "KoL/QuillaneException.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each row goes through `mask_logged_text` on its own, and the row's name is printed with a
// failure. The mask is eight asterisks whatever the value's length, so `x` and `hunter2` look
// alike in the log, while the field name stays exactly as it was written, escapes included.
TEST(TextLogMasking, SecretQueryFieldsAreMaskedInEveryText) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Names are compared decoded and without regard to case: `p%77d` decodes to `pwd` and is masked.
  // `pwd` has to be the whole name, so `pwdx`, `apwd` and `p+wd` (decoded `p wd`) stay readable,
  // whereas `OLDPASS`, `newPassWord` and `pass+word` are masked for the `pass` inside them.
  const Case cases[] = {
      {"no query", "/main.php", "/main.php"},
      {"plain fields kept", "/inv.php?which=2&x=", "/inv.php?which=2&x="},
      {"password", "/account.php?password=hunter2&a=1", "/account.php?password=********&a=1"},
      {"new password, any case", "/a.php?newPassWord=x&OLDPASS=y", "/a.php?newPassWord=********&OLDPASS=********"},
      {"form token", "/inv_use.php?pwd=0123abcd&which=3", "/inv_use.php?pwd=********&which=3"},
      {"form token, upper case", "/x.php?PWD=0123abcd", "/x.php?PWD=********"},
      {"names like pwd are not the token", "/x.php?pwdx=1&apwd=2", "/x.php?pwdx=1&apwd=2"},
      {"encoded name", "/x.php?pass%77ord=s", "/x.php?pass%77ord=********"},
      {"encoded form token", "/x.php?%70wd=abc&p%77d=def", "/x.php?%70wd=********&p%77d=********"},
      {"plus in a name is a blank", "/x.php?p+wd=1&pass+word=2", "/x.php?p+wd=1&pass+word=********"},
      {"encoded to no secret", "/x.php?pw%64x=1", "/x.php?pw%64x=1"},
      {"empty value stays empty", "/x.php?pwd=&a=1", "/x.php?pwd=&a=1"},
      {"field without value", "/x.php?pwd&password", "/x.php?pwd&password"},
      {"fragment ends the query", "/x.php?pwd=1#pwd=2", "/x.php?pwd=********#pwd=2"},
      {"quoted, as in the value notation", "\"proxy:/x.php?pwd=abc\"  Nothing", "\"proxy:/x.php?pwd=********\"  Nothing"},
      {"a blank ends the query", "/x.php?pwd=abc [(\"a\",\"1\")]", "/x.php?pwd=******** [(\"a\",\"1\")]"},
      {"two URLs in one text", "/a?pwd=1 => http://h/b?password=2&c=3",
       "/a?pwd=******** => http://h/b?password=********&c=3"},
      {"question mark in prose", "why? pwd=1", "why? pwd=1"},
      {"ends with a question mark", "/x.php?", "/x.php?"},
  };
  for (const Case& c : cases) EXPECT_EQ(KoL::mask_logged_text(c.in), c.out) << c.name;

  // The same name rule asked directly, for callers that hold a bare field name instead of a text
  // with a URL in it.
  EXPECT_TRUE(KoL::is_logged_secret_field("pwd"));
  EXPECT_TRUE(KoL::is_logged_secret_field("Password"));
  EXPECT_FALSE(KoL::is_logged_secret_field("pwdx"));
  // The variant for parameters already split into pairs keeps their order and number. An empty
  // value stays empty here too, so the log still shows that nothing was sent.
  EXPECT_EQ(KoL::mask_password_fields({{"pwd", "tok"}, {"passwd", "s"}, {"a", "b"}, {"password", ""}}),
            (KoL::FormParams{{"pwd", "********"}, {"passwd", "********"}, {"a", "b"}, {"password", ""}}));
  // Names that arrive still encoded are compared decoded, as the game reads them.
  EXPECT_EQ(KoL::mask_password_fields({{"pass%77ord", "s"}, {"%50WD", "t"}, {"pass%", "u"}, {"x%41", "v"}}),
            (KoL::FormParams{{"pass%77ord", "********"}, {"%50WD", "********"}, {"pass%", "********"}, {"x%41", "v"}}));
}

using testsupport::TempDir;

TEST(TextLogBatch, LinesWaitForTheEndOfTheBatchAndKeepTheirOrderPerFile) {
  TempDir dir{"quillane-textlog"};
  auto a = std::make_shared<KoL::AppendFile>(dir.file("a.txt"));
  auto b = std::make_shared<KoL::AppendFile>(dir.file("b.txt"));
  // The newline comes from `append_log_line`; callers pass the bare line.
  KoL::append_log_line(a, "before"); // no batch: written at once
  EXPECT_EQ(testsupport::read_file_or_empty(dir.file("a.txt")), "before\n");
  {
    KoL::TextLogBatch batch;
    // A batch makes itself the current one when it is constructed, and `append_log_line` finds it
    // there without being handed it.
    EXPECT_EQ(KoL::TextLogBatch::current(), &batch);
    KoL::append_log_line(a, "1");
    KoL::append_log_line(b, "x");
    KoL::append_log_line(a, "2");
    // The lines for both files are still held in memory, so the files are as they were before the
    // batch.
    EXPECT_EQ(testsupport::read_file_or_empty(dir.file("a.txt")), "before\n");
    EXPECT_EQ(testsupport::read_file_or_empty(dir.file("b.txt")), "");
    // A flush writes what has been gathered but does not end the batch: `y` below is gathered
    // again and reaches its file through the destructor.
    batch.flush();
    EXPECT_EQ(testsupport::read_file_or_empty(dir.file("a.txt")), "before\n1\n2\n");
    EXPECT_EQ(testsupport::read_file_or_empty(dir.file("b.txt")), "x\n");
    KoL::append_log_line(b, "y"); // written when the batch ends
  }
  EXPECT_EQ(KoL::TextLogBatch::current(), nullptr);
  EXPECT_EQ(testsupport::read_file_or_empty(dir.file("b.txt")), "x\ny\n");
}

// A line built in place goes where `append_log_line` would put it, and a builder that fails
// half-way leaves nothing of its line behind, in a batch or outside one.
TEST(TextLogBatch, LinesBuiltInPlaceAreWholeOrAbsent) {
  TempDir dir{"quillane-textlog"};
  auto a = std::make_shared<KoL::AppendFile>(dir.file("a.txt"));
  // It appends before it throws, so the text is already in the output string when the failure
  // comes and has to be taken back.
  auto failing = [](std::string& out) {
    out += "half a line";
    throw std::runtime_error("no more");
  };
  KoL::append_log_line_with(a, [](std::string& out) { out += "alone"; });
  EXPECT_THROW(KoL::append_log_line_with(a, failing), std::runtime_error);
  EXPECT_EQ(testsupport::read_file_or_empty(dir.file("a.txt")), "alone\n");
  {
    KoL::TextLogBatch batch;
    KoL::append_log_line_with(a, [](std::string& out) { out += "1"; });
    // Here the string may already hold the earlier `1`. Only the failed line may be cut off: with
    // its remains left in, the next line would read `half a line2`, and with too much removed `1`
    // would be lost.
    EXPECT_THROW(KoL::append_log_line_with(a, failing), std::runtime_error);
    KoL::append_log_line(a, "2");
    batch.flush();
    KoL::append_log_line_with(a, [](std::string& out) { out += "3"; });
  }
  EXPECT_EQ(testsupport::read_file_or_empty(dir.file("a.txt")), "alone\n1\n2\n3\n");
  // A null file is refused even though this builder would succeed.
  EXPECT_THROW(KoL::append_log_line_with(nullptr, [](std::string&) {}), KoL::QuillaneException);
}

// `/dev/full` opens normally and refuses each write for lack of space, so the failure appears at
// the flush and not when the file is opened or the line is gathered.
TEST(TextLogBatch, AFileThatCannotBeWrittenFailsTheFlushAndTheOthersAreWritten) {
  TempDir dir{"quillane-textlog"};
  auto good = std::make_shared<KoL::AppendFile>(dir.file("good.txt"));
  auto full = std::make_shared<KoL::AppendFile>("/dev/full");
  KoL::TextLogBatch batch;
  // The failing file gets its line first, so a flush that gave up at its first failure in that
  // order would leave `kept` unwritten.
  KoL::append_log_line(full, "lost");
  KoL::append_log_line(good, "kept");
  EXPECT_THROW(batch.flush(), std::system_error);
  EXPECT_EQ(testsupport::read_file_or_empty(dir.file("good.txt")), "kept\n");
  // The null file is reported by the call itself, even with a batch current, and does not wait for
  // a flush.
  EXPECT_THROW(KoL::append_log_line(nullptr, "x"), KoL::QuillaneException);
}

} // namespace
