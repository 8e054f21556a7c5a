/*
 * Checks the JSON credential document and the external program that can print one. The process
 * runner passes the program's output to the same document reader, so a run can fail in two stages:
 * in the program itself, or in reading what it wrote. The tests start real programs through
 * /bin/sh and therefore need a POSIX system. Expected messages are compared in full where
 * possible, since they must be useful without showing keys or arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/aws/document.h"
#include "kestrum/aws/process.h"

namespace kestrum::aws {
namespace {

// Drops the prefix that a Codec error puts before its reason, so the tables can list the reason
// alone; a message without the prefix is returned unchanged.
std::string io_message(const Error& e) {
  std::string m = e.message();
  constexpr std::string_view prefix = "codec I/O error: ";
  return m.starts_with(prefix) ? m.substr(prefix.size()) : m;
}

TEST(CredentialDocument, ReadsKeysTokensAndExpiry) {
  // An empty Token gives way to SessionToken, and the unknown field Other is ignored.
  auto c = read_credential_document(
      R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"S","Token":"","SessionToken":"T","AccountId":"1",)"
      R"("Expiration":"2023-11-14T22:13:20Z","Other":5})",
      "test");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AK");
  EXPECT_EQ(c->session_token, "T");
  EXPECT_EQ(c->account_id, "1");
  ASSERT_TRUE(c->expiration);
  EXPECT_EQ(c->expiration->seconds, 1700000000);
  // Version may be absent, and an expiry that does not parse is dropped, unlike the expiry
  // variable in the environment, where it is an error.
  auto container = read_credential_document(R"({"AccessKeyId":"AK","SecretAccessKey":"S","Token":"X","Expiration":"soon"})", "c");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->session_token, "X");
  EXPECT_FALSE(container->expiration);
}

TEST(CredentialDocument, RefusesWithoutShowingSecrets) {
  // With a key id but an empty secret the message still says neither, so the id is not shown.
  // Version has to be the JSON integer 1: both 1.0 and the string "1" are refused and quoted as
  // they were written.
  const std::pair<std::string, std::string> cases[] = {
      {R"([1])", "expected AccessKeyId and SecretAccessKey from src, got neither"},
      {R"({})", "expected AccessKeyId and SecretAccessKey from src, got neither"},
      {R"({"AccessKeyId":"AKSECRETID","SecretAccessKey":""})", "expected AccessKeyId and SecretAccessKey from src, got neither"},
      {R"({"Version":1.0,"AccessKeyId":"A","SecretAccessKey":"S"})", "expected Version 1 from src, got 1.0"},
      {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"S"})", "expected Version 1 from src, got \"1\""},
  };
  for (const auto& [text, message] : cases) {
    auto c = read_credential_document(text, "src");
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(io_message(c.error()), message) << text;
  }
  auto bad = read_credential_document("", "src");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(io_message(bad.error()).starts_with("expected a JSON credential document from src, got ")) << bad.error().message();
}

TEST(CredentialProcess, RunsTheProgramWithoutAShell) {
  // The word after the script becomes $0 of the inner shell. Getting "my key" back shows that the
  // quoted word arrived as one argument, with its space and without its quotes.
  auto c = run_credential_process(
      R"(/bin/sh -c 'printf "%s" "{\"Version\": 1, \"AccessKeyId\": \"$0\", \"SecretAccessKey\": \"S\"}"' "my key")");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "my key");
  // Far more than a pipe holds, written to both streams before the exit.
  auto big = run_credential_process(
      R"(/bin/sh -c 'head -c 300000 /dev/zero >&2; printf "{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\"}"')");
  // A runner that waited for the exit before it drained stderr would leave the program blocked on
  // a full pipe, and this run would end in the timeout.
  ASSERT_TRUE(big) << big.error().message();
}

TEST(CredentialProcess, RefusesFailedRunsAndBoundsThem) {
  // The messages name the program but leave out its arguments, such as --secret-arg. Stderr is
  // trimmed before it is quoted, and the killed shell wrote none, so its message ends after the
  // colon. The 2000000 bytes exceed the output limit of 1048576.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "credential_process names no program"},
      {"/nonexistent/tool --secret-arg", "could not run credential_process /nonexistent/tool: No such file or directory"},
      {R"(/bin/sh -c 'echo "  went wrong  " >&2; exit 1')",
       "credential_process /bin/sh exited with exit status: 1: went wrong"},
      {R"(/bin/sh -c 'kill -9 $$')", "credential_process /bin/sh exited with signal: 9 (SIGKILL): "},
      {R"(/bin/sh -c 'head -c 2000000 /dev/zero')", "credential_process /bin/sh wrote more than 1048576 bytes"},
      {R"(/bin/sh -c 'sleep 5')", "credential_process /bin/sh did not exit within 1 seconds"},
  };
  for (const auto& [command, message] : cases) {
    // The limit of one second makes the sleep 5 case fail quickly; the other commands have to
    // finish within it too.
    auto c = run_credential_process(command, 1);
    ASSERT_FALSE(c) << command;
    EXPECT_EQ(io_message(c.error()), message) << command;
  }
  // A clean exit without output passes the run stage and is refused by the document reader, which
  // names credential_process as its source.
  auto empty = run_credential_process("/bin/true");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(io_message(empty.error()).starts_with("expected a JSON credential document from credential_process"));
  // Quoted stderr is cut to 512 characters, so 88 of these 600 are lost.
  std::string long_error(600, 'e');
  auto excerpt = run_credential_process("/bin/sh -c 'printf " + long_error + " >&2; exit 2'");
  ASSERT_FALSE(excerpt);
  EXPECT_EQ(io_message(excerpt.error()), "credential_process /bin/sh exited with exit status: 2: " + std::string(512, 'e'));
}

}  // namespace
}  // namespace kestrum::aws
