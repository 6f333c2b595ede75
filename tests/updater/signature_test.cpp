/*
 * Checks the verdicts that VerifyArchive and VerifyTrustedComment give on signatures made by the
 * real minisign program, which is run through the shell. Two key pairs are generated once for the
 * suite, in one temporary folder that the tests share. Each test then signs its own archive there,
 * reads the .minisig text back, changes the archive, the signature or the key list, and compares
 * the result. The archive has the same path in each test, so a test depends on signing it anew and
 * not on what an earlier one left.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>

#include "tests/updater/test_files.h"

namespace updater_test {
namespace {

using updater::SignatureResult;
using updater::VerifyArchive;

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist first, because Generate writes the key files into it.
    dir_ = new TempDir;
    publisher_ = new MinisignKey(MinisignKey::Generate(*dir_, "publisher"));
    stranger_ = new MinisignKey(MinisignKey::Generate(*dir_, "stranger"));
    // A public key line encodes 42 bytes (2 of algorithm, 8 of key id, 32 of key), and base64
    // turns 42 into 42 / 3 * 4 = 56 characters. Generate does not report a failure, but Line() is
    // then empty and stops the suite here.
    ASSERT_EQ(publisher_->Line().size(), 56u) << "minisign did not make a key";
  }
  static void TearDownTestSuite() {
    delete publisher_;
    delete stranger_;
    // The keys hold only paths; their files and the archives go with the folder.
    delete dir_;
  }

  // A fresh archive and its signature by `key`.
  std::string SignedArchive(const MinisignKey& key, const std::string& flags = "") {
    std::string archive = *dir_ / "svvideo.zip";
    WriteFile(archive, "PK\x03\x04 archive bytes of this test");
    // The empty path makes Sign write archive + ".minisig", where the tests read it. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(key.Sign(archive, "", flags));
    return archive;
  }

  static TempDir* dir_;
  static MinisignKey* publisher_;
  static MinisignKey* stranger_;
};

TempDir* SignatureTest::dir_ = nullptr;
MinisignKey* SignatureTest::publisher_ = nullptr;
MinisignKey* SignatureTest::stranger_ = nullptr;

TEST_F(SignatureTest, AcceptsTheOrdinarySignatureOfABuiltInKey) {
  std::string archive = SignedArchive(*publisher_);
  std::string signature = ReadFile(archive + ".minisig");
  EXPECT_EQ(VerifyArchive(archive, signature, publisher_->Line()), SignatureResult::kGood);
  // A key list, as used while a publisher rolls out a new key.
  std::string both = " " + stranger_->Line() + " ; " + publisher_->Line() + " ";
  // The matching key comes second and has blanks around it.
  EXPECT_EQ(VerifyArchive(archive, signature, both), SignatureResult::kGood);
  // Malformed entries in the list are skipped, not fatal.
  EXPECT_EQ(VerifyArchive(archive, signature, "garbage;;" + publisher_->Line()),
            SignatureResult::kGood);
  // Line ends written by another system.
  std::string crlf;
  for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(VerifyArchive(archive, crlf, publisher_->Line()), SignatureResult::kGood);
}

TEST_F(SignatureTest, RefusesWhatThePublisherDidNotSign) {
  std::string archive = SignedArchive(*publisher_);
  const std::string good = ReadFile(archive + ".minisig");
  const std::string key = publisher_->Line();

  // The trusted comment is the third line.
  std::string retold = good;
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The pattern is 18 characters long, so the "x" becomes the first character of the
  // comment's text.
  std::size_t comment = retold.find("\ntrusted comment: ") + 18;
  retold.insert(comment, "x");

  std::string broken_base64 = good;
  // The first newline ends the untrusted comment, so + 5 is the fifth character of the signature
  // line; '*' is outside the base64 alphabet.
  broken_base64[good.find('\n') + 5] = '*';

  struct Case {
    const char* name;
    std::string signature;
    std::string keys;
    SignatureResult expected;
  } cases[] = {
      {"no key built in", good, "", SignatureResult::kNoKey},
      {"only malformed keys", good, "AAAA;not base64", SignatureResult::kNoKey},
      {"another publisher's key", good, stranger_->Line(), SignatureResult::kUnknownKey},
      {"trusted comment altered", retold, key, SignatureResult::kBadTrustedComment},
      {"empty signature file", "", key, SignatureResult::kMalformed},
      {"an HTML error page", "<html>404</html>\n", key, SignatureResult::kMalformed},
      {"first two lines only", good.substr(0, good.find('\n', good.find('\n') + 1) + 1), key,
       SignatureResult::kMalformed},
      {"signature line not base64", broken_base64, key, SignatureResult::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyArchive(archive, c.signature, c.keys), c.expected);
  }
}

TEST_F(SignatureTest, TheTrustedCommentIsVerifiedWithoutTheArchive) {
  std::string archive = SignedArchive(*publisher_, "-t 'version=2.3.1'");
  const std::string good = ReadFile(archive + ".minisig");
  // With the archive gone, a good result can rest only on the signature text and the key.
  std::filesystem::remove(archive);
  std::string comment;
  EXPECT_EQ(updater::VerifyTrustedComment(good, publisher_->Line(), &comment),
            SignatureResult::kGood);
  EXPECT_EQ(comment, "version=2.3.1");
  // A newer version claimed over the publisher's signature.
  std::string claimed = good;
  claimed.replace(claimed.find("version=2.3.1"), 13, "version=9.9.9");
  // The good call above filled it; emptied, it shows whether the refused call writes anything.
  comment.clear();
  EXPECT_EQ(updater::VerifyTrustedComment(claimed, publisher_->Line(), &comment),
            SignatureResult::kBadTrustedComment);
  EXPECT_EQ(comment, "") << "an unverified comment is never handed out";
  EXPECT_EQ(updater::VerifyTrustedComment(good, stranger_->Line(), &comment),
            SignatureResult::kUnknownKey);
}

TEST_F(SignatureTest, RefusesATamperedArchive) {
  std::string archive = SignedArchive(*publisher_);
  std::string signature = ReadFile(archive + ".minisig");
  std::string bytes = ReadFile(archive);
  // Flips one bit in the middle, leaving the length as it was.
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(archive, bytes);
  EXPECT_EQ(VerifyArchive(archive, signature, publisher_->Line()), SignatureResult::kBadSignature);
  WriteFile(archive, bytes + "appended");
  EXPECT_EQ(VerifyArchive(archive, signature, publisher_->Line()), SignatureResult::kBadSignature);
  EXPECT_EQ(VerifyArchive(*dir_ / "absent.zip", signature, publisher_->Line()),
            SignatureResult::kUnreadableArchive);
}

TEST_F(SignatureTest, RefusesTheLegacyFormEvenWhenItsSignatureHolds) {
  std::string archive = SignedArchive(*publisher_, "-l");
  std::string signature = ReadFile(archive + ".minisig");
  // minisign itself accepts it: the refusal is ours, not a broken file.
  ASSERT_TRUE(Shell("minisign -V -q -p " + ShellQuote(publisher_->public_file) + " -m " +
                    ShellQuote(archive) + " >/dev/null 2>&1"));
  EXPECT_EQ(VerifyArchive(archive, signature, publisher_->Line()), SignatureResult::kLegacy);
}

}  // namespace
}  // namespace updater_test
