// The update client against a local HTTPS server of the test, with releases signed by the real
// minisign: a check, a verified download, and the forged, cut and stalled downloads refused
// before anything is replaced; a slow but moving download is no failure.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <thread>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/git/process.hpp"
#include "core/update/install.hpp"
#include "core/update/update.hpp"
#include "tests/support/python_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

std::string run(std::vector<std::string> argv) {
  auto r = run_process(ProcessRun{std::move(argv), {}, std::nullopt, true});
  // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns a string. A failed tool marks the test as failed and the caller goes on
  // with an empty or partial output.
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().text());
  return r ? r->out : std::string();
}

// Files under a root; "/cut/<name>" promises more bytes than it sends, "/slow/<name>" sends in
// pieces 0.3 s apart, "/stall/<name>" sends a piece and then nothing for 3 s.
constexpr const char* kServer = R"PY(
import http.server, ssl, sys, functools, os, time
root, cert = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log: log.write(self.path + "\n")
        parts = self.path.strip("/").split("/", 1)
        mode, name = (parts[0], parts[1]) if parts[0] in ("cut", "slow", "stall") else ("", self.path.strip("/"))
        path = os.path.join(root, name)
        if os.path.isfile(path + ".204"):
            self.send_response(204); self.send_header("Content-Length", "0"); self.end_headers(); return
        if not os.path.isfile(path):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data) + (100 if mode == "cut" else 0)))
        self.end_headers()
        if mode == "cut":
            self.wfile.write(data[: len(data) // 2]); self.wfile.flush(); self.close_connection = True; return
        if mode in ("slow", "stall"):
            step = max(1, len(data) // 5)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step]); self.wfile.flush()
                time.sleep(3 if mode == "stall" else 0.3)
            return
        self.wfile.write(data)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert + ".crt", cert + ".key")
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Each test gets its own folder, key pair and server. A test publishes documents under site/,
// which the server hands out, and then runs the real client against it.
class Updates : public ::testing::Test {
 protected:
  // The server's root is site/. kServer looks for a file when a request comes in, so tests can
  // add, replace or remove releases while it runs.
  Updates() : server_(dir_.path(), kServer, {(fs::path(dir_.path()) / "site").string()}, true) {
    fs::create_directories(dir_ / "keys");
    fs::create_directories(dir_ / "site/updates/stable");
    fs::create_directories(dir_ / "site/updates/beta");
    // -W makes a key without a password; minisign would otherwise prompt for one, here and at each
    // signing.
    run({"minisign", "-G", "-W", "-p", (dir_ / "keys/k.pub").string(), "-s", (dir_ / "keys/k.key").string()});
    options_.base = server_.address();
    // -w0 keeps the Base64 on one line, as the key is carried in a single string.
    options_.public_key = run({"base64", "-w0", (dir_ / "keys/k.pub").string()});
    options_.current_version = "0.8.3";
    options_.user_agent = "Uvo Rudi/0.8.3";
    // The server's certificate is not known to the system, so the client is given the CA file for
    // it.
    options_.extra_ca_file = server_.ca_file();
    options_.kind = InstallKind::AppImage;
    // Lies between the two pauses of kServer: the 0.3 s of "/slow" must pass and the 3 s of
    // "/stall" must fail.
    options_.stall_seconds = 1;
    // 200012 bytes. "/slow" and "/stall" cut this into steps of 200012 / 5 = 40002 bytes, which
    // makes five full pieces and a last one of 2 bytes.
    installer_ = std::string(200000, 'x') + "new AppImage";
    dir_.write("site/Uvo.AppImage", installer_);
  }

  // The signature file of `file`, as the feed carries it: the Base64 of minisign's output.
  std::string sign(const fs::path& file) {
    // out.sig is overwritten by each call; the caller keeps the returned text, not the file.
    run({"minisign", "-S", "-s", (dir_ / "keys/k.key").string(), "-m", file.string(), "-x", (dir_ / "out.sig").string()});
    return run({"base64", "-w0", (dir_ / "out.sig").string()});
  }

  void publish(const std::string& doc_name, nlohmann::json doc) { dir_.write("site/updates/" + doc_name, doc.dump()); }

  // The signature is made for site/Uvo.AppImage whatever `path` says; `path` changes the address
  // alone.
  nlohmann::json release(const std::string& version, const std::string& path = "Uvo.AppImage") {
    // The client reads no "min_version". It is here to show that fields unknown to the check still
    // reach the caller through Update::document.
    return {{"version", version}, {"notes", "Faster."}, {"min_version", "0.9.0"},
            {"url", server_.address() + "/" + path}, {"signature", sign(dir_ / "site/Uvo.AppImage")}};
  }

  Result<std::optional<Update>> check(const std::string& channel = "stable") {
    // A fixed target, not that of the machine, so the file names published by the tests fit
    // wherever they run.
    auto addresses = update_addresses(options_.base, channel, "linux-x86_64");
    if (!addresses) return std::unexpected(addresses.error());
    return check_for_update(options_, *addresses);
  }

  // Publishes the document as "latest", checks, and completes the Update as a caller has to:
  // check_for_update leaves url and signature empty, and download_update needs both.
  Update found(const nlohmann::json& doc) {
    publish("stable/latest.json", doc);
    auto got = check();
    EXPECT_TRUE(got && *got) << (got ? "no update" : got.error().message);
    // After a failed check an empty Update keeps the helper from dereferencing nothing; the EXPECT
    // above has already recorded the failure.
    Update u = got && *got ? **got : Update{};
    auto installer = installer_of(u.document, InstallKind::AppImage);
    EXPECT_TRUE(installer);
    if (installer) std::tie(u.url, u.signature) = *installer;
    return u;
  }

  // Declared before server_ because the server is constructed from its path. Members are destroyed
  // in reverse, so the server goes before the folder it serves from.
  TempDir dir_;
  testing_support::PythonServer server_;
  UpdaterOptions options_;
  std::string installer_;
};

TEST(UpdateRules, VersionsAndProxiesAndChannels) {
  // Parts compare as numbers: 3 is less than 10, whereas as text "3" would sort after "1".
  EXPECT_EQ(compare_versions("0.8.3", "0.8.10"), -1);
  EXPECT_EQ(compare_versions("0.9", "0.9.0"), 0);
  // The parts are {1, 0, 0, 0, 2} and {1, 0, 0}. "beta" counts as 0 and equals the padding; the 2
  // in the last place decides.
  EXPECT_EQ(compare_versions("1.0.0-beta.2", "1.0.0"), 1);
  EXPECT_EQ(update_proxy(std::string("  \t")).value(), std::nullopt);
  EXPECT_EQ(update_proxy(std::string(" http://p:3128 ")).value(), "http://p:3128");
  EXPECT_EQ(update_proxy(std::string("127.0.0.1:3128")).error().message, "relative URL without a base");
  auto beta = update_addresses("https://h", "beta", "linux-x86_64");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->front(), "https://h/updates/beta/linux-x86_64.json");
  // Channel names are case-sensitive.
  auto bad = update_addresses("https://h", "Beta", "linux-x86_64");
  // rudi is a C string, so its text has to be compared and not its address.
  EXPECT_STREQ(bad.error().rudi, "update");
  EXPECT_EQ(bad.error().message, "unknown channel Beta");
  EXPECT_EQ(bad.error().detail, "unknown channel Beta");
}

TEST(UpdateRules, TheReleaseIsTheOneOfThisProcessor) {
  EXPECT_EQ(update_target_for("x86_64"), "linux-x86_64");
  EXPECT_EQ(update_target_for("aarch64"), "linux-aarch64");
  EXPECT_EQ(update_target_for("arm64"), "linux-aarch64");
  EXPECT_EQ(update_target_for("riscv64"), "linux-riscv64");
  // What the machine running the test reports, not a fixed name.
  auto machine = run_process(ProcessRun{{"uname", "-m"}});
  ASSERT_TRUE(machine);
  // uname ends its output with a newline, which the name must not carry.
  std::string name = machine->out.substr(0, machine->out.find('\n'));
  EXPECT_EQ(machine_update_target(), update_target_for(name));
  // The default of the field is computed for each new UpdaterOptions, so options that set no
  // target still name this machine's release.
  EXPECT_EQ(UpdaterOptions{}.target, machine_update_target());
}

TEST(UpdateRules, AnotherServerComesOnlyFromAFileNobodyElseCanWrite) {
  TempDir dir;
  fs::path file = dir / "update-server.json";
  const std::string good = R"({"base": "https://127.0.0.1:9", "publicKey": "S0VZ", "caFile": "/t/ca.crt"})";
  EXPECT_FALSE(read_update_server(file));  // none: the built-in server
  dir.write("update-server.json", good);
  // The mode is set explicitly, so the result does not depend on the umask the test runs under.
  fs::permissions(file, fs::perms(0600));
  auto server = read_update_server(file);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->base, "https://127.0.0.1:9");
  EXPECT_EQ(server->public_key, "S0VZ");
  EXPECT_EQ(server->ca_file, "/t/ca.crt");

  // 0620 lets the group write and 0602 lets everyone else write; either bit alone must be enough
  // for a refusal. 0644 further down lets others read, which is allowed.
  fs::permissions(file, fs::perms(0620));
  EXPECT_FALSE(read_update_server(file));
  fs::permissions(file, fs::perms(0602));
  EXPECT_FALSE(read_update_server(file));
  fs::permissions(file, fs::perms(0644));
  EXPECT_TRUE(read_update_server(file));

  // In turn: a base without https, no key, an array instead of an object, JSON that breaks off,
  // and a base that is a number and so reads as empty.
  for (const char* text : {R"({"base": "http://127.0.0.1:9", "publicKey": "S0VZ"})", R"({"base": "https://h"})",
                           R"(["https://h", "S0VZ"])", "{\"base\": ", R"({"base": 1, "publicKey": "S0VZ"})"}) {
    dir.write("update-server.json", text);
    EXPECT_FALSE(read_update_server(file)) << text;
  }
  // Trailing spaces leave the JSON valid, so it is the size that gets this refused: 70 << 10 is
  // 71680 bytes, above the limit of 65536.
  dir.write("update-server.json", good + std::string(70 << 10, ' '));
  EXPECT_FALSE(read_update_server(file));

  // Neither a link (to a file someone else could place) nor a FIFO that would block the check.
  dir.write("real.json", good);
  fs::remove(file);
  // The target holds the good document, so the refusal can come only from the link itself.
  fs::create_symlink(dir / "real.json", file);
  EXPECT_FALSE(read_update_server(file));
  fs::remove(file);
  // Nobody writes to this FIFO. A blocking open would hang the test here; the non-blocking one
  // succeeds, and the check for a regular file then refuses it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(read_update_server(file));
}

TEST_F(Updates, ACheckFindsANewerReleaseAndItsVerifiedInstaller) {
  // The per-target document is missing: the "latest" one answers.
  Update u = found(release("0.9.0"));
  EXPECT_EQ(u.version, "0.9.0");
  EXPECT_EQ(u.current_version, "0.8.3");
  EXPECT_EQ(u.notes, "Faster.");
  // The whole document is kept, including fields the check does not look at.
  EXPECT_EQ(u.document["min_version"], "0.9.0");
  auto bytes = download_update(u);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, installer_);

  // Slow but moving: more time in all than the stall limit, never a second without a byte.
  u.url = server_.address() + "/slow/Uvo.AppImage";
  // Five pauses of 0.3 s lie between the first and the last piece, about 1.5 s in all against a
  // stall limit of 1 s. A limit on the total time set to that value would fail here.
  auto slow = download_update(u);
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(*slow, installer_);

  // "latest" still offers 0.9.0, but the per-target document answers first and its 0.8.3 settles
  // the check.
  publish("stable/linux-x86_64.json", release("0.8.3"));
  EXPECT_EQ(check().value(), std::nullopt);  // not newer
  // kServer looks for "<path>.204" before the file itself, so this marker hides the document
  // published above.
  dir_.write("site/updates/stable/linux-x86_64.json.204", "");
  EXPECT_EQ(check().value(), std::nullopt);  // 204: no update
  // The per-target document of this channel is missing and answers 404; this one answers 200 with
  // a body that does not parse. Both are passed over.
  dir_.write("site/updates/beta/latest.json", "not json");
  auto none = check("beta");  // nothing answers with a release document
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Could not fetch a valid release JSON from the remote");
}

// Every check asks each of its two documents at most once, the per-target one first.
TEST_F(Updates, ACheckAsksEachDocumentOnceInItsOrder) {
  // Returns the paths asked since the previous call: the log is removed after reading, and the
  // server creates it again with the next request.
  auto requests = [&] {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "site/requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(dir_ / "site/requests.log");
    return lines;
  };
  const std::string target = "/updates/stable/linux-x86_64.json", latest = "/updates/stable/latest.json";
  auto none = check();  // neither is there
  ASSERT_FALSE(none);
  EXPECT_EQ(requests(), (std::vector<std::string>{target, latest}));
  publish("stable/latest.json", release("0.9.0"));
  ASSERT_TRUE(check().value());
  EXPECT_EQ(requests(), (std::vector<std::string>{target, latest}));
  publish("stable/linux-x86_64.json", release("0.9.1"));
  // A usable per-target document ends the search, so "latest" must not show up in the log.
  EXPECT_EQ(check().value()->version, "0.9.1");
  EXPECT_EQ(requests(), (std::vector<std::string>{target}));
  // A document that does not parse is treated like a missing one, and the check goes on to
  // "latest".
  dir_.write("site/updates/stable/linux-x86_64.json", "not json");
  ASSERT_TRUE(check().value());
  EXPECT_EQ(requests(), (std::vector<std::string>{target, latest}));
}

TEST_F(Updates, ForgedCutAndStalledDownloadsAreRefused) {
  Update u = found(release("0.9.0"));
  // Signed by another key.
  fs::create_directories(dir_ / "other");
  run({"minisign", "-G", "-W", "-p", (dir_ / "other/k.pub").string(), "-s", (dir_ / "other/k.key").string()});
  Update forged = u;
  // Bytes and signature still belong together; the key they are checked against is the wrong one.
  forged.options.public_key = run({"base64", "-w0", (dir_ / "other/k.pub").string()});
  auto refused = download_update(forged);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("signature"), std::string::npos) << refused.error().message;
  // Another file behind the signature.
  dir_.write("site/Evil.AppImage", installer_ + "!");
  // The address leads to a file one byte longer than the signed one, while the signature stays
  // that of the original.
  Update swapped = u;
  swapped.url = server_.address() + "/Evil.AppImage";
  EXPECT_NE(download_update(swapped).error().message.find("signature"), std::string::npos);

  // Three failures before any signature is checked: "/cut" promises 200112 bytes, sends 100006 and
  // closes; "/stall" falls silent for 3 s after the first piece; the last does not exist.
  for (const char* path : {"/cut/Uvo.AppImage", "/stall/Uvo.AppImage", "/missing.AppImage"}) {
    Update broken = u;
    broken.url = server_.address() + path;
    auto r = download_update(broken);
    ASSERT_FALSE(r) << path;
    EXPECT_STREQ(r.error().rudi, "update");
  }
  Update missing = u;
  missing.url = server_.address() + "/missing.AppImage";
  EXPECT_EQ(download_update(missing).error().message, "Download request failed with status: 404 Not Found");

  // Bytes that are not the signed ones never replace the AppImage.
  dir_.write("apps/Uvo.AppImage", "old");
  // The bytes did not come from download_update, so it is install_update's own verification that
  // has to refuse them.
  auto installed = install_update(u, installer_ + "?", dir_ / "apps/Uvo.AppImage", false, {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(dir_.read("apps/Uvo.AppImage"), "old");
}

TEST_F(Updates, AVerifiedUpdateReplacesTheAppImage) {
  Update u = found(release("0.9.0"));
  auto bytes = download_update(u);
  ASSERT_TRUE(bytes);
  dir_.write("apps/Uvo.AppImage", "old");
  ASSERT_TRUE(install_update(u, *bytes, dir_ / "apps/Uvo.AppImage", false, {}));
  EXPECT_EQ(dir_.read("apps/Uvo.AppImage"), installer_);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "apps/Uvo.AppImage").c_str(), &st), 0);
  // The signed bytes carry no file mode, so the installation has to make the new file executable
  // itself.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // No working file of this name may remain beside the AppImage after success.
  EXPECT_FALSE(fs::exists(dir_ / "apps/Uvo.AppImage.uvo-update"));

  EXPECT_EQ(package_install_command("/tmp/x/uvo-rudi.deb"),
            (std::vector<std::string>{"pkexec", "apt-get", "install", "-y", "/tmp/x/uvo-rudi.deb"}));
  EXPECT_EQ(detect_install_kind((dir_ / "apps/Uvo.AppImage").string(), "/nowhere"), InstallKind::AppImage);
  // /usr/bin/dpkg belongs to a package itself, so this line needs a system managed by dpkg.
  EXPECT_EQ(detect_install_kind("", "/usr/bin/dpkg"), InstallKind::Deb);
  // The name leads to no regular file, and no package owns the executable in the test's folder, so
  // neither kind applies.
  EXPECT_EQ(detect_install_kind("relative.AppImage", dir_ / "apps/Uvo.AppImage"), InstallKind::None);
  // The published release has no "deb" object.
  EXPECT_FALSE(installer_of(u.document, InstallKind::Deb));
}

TEST_F(Updates, ThePackageIsHandedToThePackageToolAndTakenAwayAfter) {
  Update u = found(release("0.9.0"));
  auto bytes = download_update(u);
  ASSERT_TRUE(bytes);
  // The AppImage's bytes stand for a package here. The signature is checked over bytes whatever
  // they contain, and the tool below only copies them.
  u.options.kind = InstallKind::Deb;
  // A package tool of the test: notes what it was given and keeps a copy of the package.
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "tmp");
  // $4 is the package, after "apt-get", "install" and "-y". The arguments go to "args.part", which
  // is renamed as the last step, so once "args" exists it is complete and the copy of the package
  // is done.
  dir_.write("bin/pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir_ / "args").string() + ".part\"\n"
                           "cp \"$4\" \"" + (dir_ / "got.deb").string() + "\"\nmv \"" + (dir_ / "args").string() +
                           ".part\" \"" + (dir_ / "args").string() + "\"\n");
  // A file without the execute bit would be passed over in the search through PATH, and a real
  // pkexec could be run in its place.
  fs::permissions(dir_ / "bin/pkexec", fs::perms::owner_all);
  // Copied into strings, because the pointers from getenv may not survive the setenv calls below.
  std::string old_path = std::getenv("PATH"), old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path).c_str(), 1);
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  // The environment is restored straight after this call and before any ASSERT, since a failing
  // one leaves the test at once and would pass the changed PATH on to later tests.
  auto installed = install_update(u, *bytes, "", false, {});
  ::setenv("PATH", old_path.c_str(), 1);
  if (old_tmp.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_tmp.c_str(), 1);
  ASSERT_TRUE(installed) << installed.error().message;

  auto folder_gone = [&] { return fs::is_empty(dir_ / "tmp"); };
  // The tool may still be running when install_update returns, so the test waits for both its
  // output and the removal of the package.
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(dir_ / "args") && folder_gone(); }))
      << "pkexec never ran, or the package was never removed";
  ASSERT_TRUE(fs::exists(dir_ / "args"));
  std::string args = dir_.read("args");
  // Cut before the folder's name, of which the test knows just the "uvo-update-" at its start.
  EXPECT_EQ(args.substr(0, args.find("/uvo-update-")), "apt-get\ninstall\n-y\n" + (dir_ / "tmp").string());
  // The tool saw the complete package, so it was not removed too early.
  EXPECT_EQ(dir_.read("got.deb"), installer_);
  EXPECT_TRUE(folder_gone()) << "the package was left behind";
}

}  // namespace
}  // namespace uvo
