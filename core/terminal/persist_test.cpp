// Session names, quoting, the command lines and the reading of tmux and screen listings.
#include "core/terminal/persist.hpp"

#include <gtest/gtest.h>

#include "core/ssh/error_conversion.hpp"
#include "core/terminal/ssh_shell.hpp"

namespace uvo {
namespace {

TEST(PersistentSessionName, NormalizesOrRefuses) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const std::string sixty_four(64, 'a');
  const Case cases[] = {
      {"  My Project!  ", "zizuziz_My-Project"},
      {"zizuziz_abc", "zizuziz_abc"},
      {"caf\xc3\xa9", "zizuziz_caf"},
      {"a.b", "zizuziz_a-b"},
      {"my build!", "zizuziz_my-build"},
      {"\xe2\x80\x83spaced\xc2\xa0", "zizuziz_spaced"},
      {"---", std::nullopt},
      {"", std::nullopt},
      {"zizuziz_", std::nullopt},
      {"****", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(persistent_session_name(c.in), c.want) << c.in;
  EXPECT_EQ(persistent_session_name(sixty_four), "zizuziz_" + sixty_four);
  EXPECT_EQ(persistent_session_name(sixty_four + "a"), std::nullopt);
  // A name it made gives itself again.
  EXPECT_EQ(persistent_session_name(*persistent_session_name("x y")), "zizuziz_x-y");
}

TEST(ShellQuote, AlwaysQuotesAndNeverBreaksOut) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(sh_c_command("echo 'a'"), "sh -c 'echo '\\''a'\\'''");
  EXPECT_EQ(quoted_command_line({"a b", "", "it's"}), "'a b' '' 'it'\\''s'");
}

TEST(PersistentCommands, LinesForEachTool) {
  PersistSpec tmux{Multiplexer::Tmux, "zizuziz_x"};
  PersistSpec screen{Multiplexer::Screen, "zizuziz_build"};
  EXPECT_EQ(persistent_launch_command(tmux, std::nullopt), "exec tmux new-session -A -s 'zizuziz_x'");
  EXPECT_TRUE(persistent_launch_command(screen, std::string("/w x")).starts_with("cd '/w x' 2>/dev/null; "));
  EXPECT_EQ(persistent_launch_command(tmux, std::string()), "exec tmux new-session -A -s 'zizuziz_x'");
  // Exact targets: "=name" never matches another session by prefix.
  EXPECT_EQ(persistent_capture_command(tmux, 200), "tmux capture-pane -p -J -S -200 -t '=zizuziz_x:'");
  EXPECT_EQ(persistent_end_command(tmux), "tmux kill-session -t '=zizuziz_x'");
  EXPECT_EQ(bound_capture_lines(0), 10u);
  EXPECT_EQ(bound_capture_lines(5), 10u);
  EXPECT_EQ(bound_capture_lines(100000), 20000u);
  EXPECT_EQ(bound_capture_lines(20000), 20000u);
  EXPECT_EQ(multiplexer_from("Tmux"), std::nullopt);
  EXPECT_EQ(multiplexer_from("TMUX"), std::nullopt);
}

TEST(SshShellStartLine, RunsUnderShCWhateverTheLoginShell) {
  EXPECT_EQ(ssh_shell_start_line(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(ssh_shell_start_line(std::string(), std::nullopt), std::nullopt);
  EXPECT_EQ(ssh_shell_start_line(std::string("/srv/it's"), std::nullopt),
            "cd '/srv/it'\\''s' 2>/dev/null; exec \"${SHELL:-/bin/sh}\" -l");
  EXPECT_EQ(ssh_shell_start_line(std::string("/w"), PersistSpec{Multiplexer::Tmux, "zizuziz_b"}),
            "cd '/w' 2>/dev/null; exec tmux new-session -A -s 'zizuziz_b'");
}

TEST(PersistentListing, ReadsTmuxAndScreenLines) {
  std::string listing =
      "tmux|zizuziz_x|1|1700000000\n"
      "tmux|zizuziz_y|0|\r\n"
      "tmux|zizuziz_z\n"
      "tmux|zizuziz_w|yes|5\n"
      "tmux|zizuziz_v|+1|x\n"
      "tmux|main|1|5\n"
      "tmux|uvocode\n"
      "There are screens on:\n"
      "\t4242.zizuziz_a\t(12/16/2026 10:00:00 AM)\t(Attached)\n"
      "\t4243.zizuziz_b\t(Detached)\n"
      "\t4244.zizuziz_c\t(Multi, attached)\n"
      "\t.zizuziz_d\t(Detached)\n"
      "\tabc.zizuziz_e\t(Detached)\n"
      "\t4245.other\t(Detached)\n"
      "\t4246.zizuziz_a.b\t(Detached)\n"
      "4 Sockets in /run/screen/S-ana.\n";
  auto got = parse_persistent_sessions(listing);
  struct Want {
    Multiplexer tool;
    const char* name;
    bool attached;
    std::optional<uint64_t> created;
  };
  const Want want[] = {
      {Multiplexer::Tmux, "zizuziz_x", true, 1700000000}, {Multiplexer::Tmux, "zizuziz_y", false, {}},
      {Multiplexer::Tmux, "zizuziz_z", false, {}},        {Multiplexer::Tmux, "zizuziz_w", false, 5},
      {Multiplexer::Tmux, "zizuziz_v", true, {}},         {Multiplexer::Screen, "zizuziz_a", true, {}},
      {Multiplexer::Screen, "zizuziz_b", false, {}},      {Multiplexer::Screen, "zizuziz_c", true, {}},
      {Multiplexer::Screen, "zizuziz_d", false, {}},      {Multiplexer::Screen, "zizuziz_a.b", false, {}},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tool, want[i].tool) << i;
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].attached, want[i].attached) << i;
    EXPECT_EQ(got[i].created, want[i].created) << i;
  }
  EXPECT_EQ(persistent_sessions_json({got[0], got[5]}),
            R"([{"tool":"tmux","name":"zizuziz_x","attached":true,"created":1700000000},)"
            R"({"tool":"screen","name":"zizuziz_a","attached":true,"created":null}])");
  EXPECT_TRUE(parse_persistent_sessions("no sessions\n").empty());
  EXPECT_EQ(parse_multiplexers("tmux\r\n  screen \nzsh\n"), (std::vector<std::string>{"tmux", "screen"}));
}

TEST(SshErrorConversion, ThreeWays) {
  auto socket = ssh_error_from_library_text("Socket error: Connection reset by peer");
  EXPECT_EQ(socket.kind, SshError::Kind::Connect);
  EXPECT_EQ(ssh_error_text(socket), "could not connect: Connection reset by peer");
  EXPECT_EQ(ssh_error_from_library_text("Keepalive timeout").kind, SshError::Kind::Connect);
  auto closed = ssh_error_from_library_text("Remote channel is closed");
  EXPECT_EQ(closed.kind, SshError::Kind::Protocol);
  EXPECT_EQ(ssh_error_text(closed), "ssh: Remote channel is closed");
}

}  // namespace
}  // namespace uvo
