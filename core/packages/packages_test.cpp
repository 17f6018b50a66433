// Package ids and paths, the signed catalogue over a local HTTPS source of the test (minisign
// signatures made by the real minisign), installation, the installed list, and npm
// dependencies installed by the real npm from a local registry of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/git/process.hpp"
#include "core/packages/ids.hpp"
#include "core/packages/install.hpp"
#include "core/packages/installed.hpp"
#include "core/packages/minisign.hpp"
#include "core/packages/npm.hpp"
#include "core/packages/source.hpp"
#include "platform/child_process.hpp"
#include "tests/support/python_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::TempDir;

// The last two good ids show that the reserved names "runtime" and "storage" are matched by exact
// case.
TEST(PackageIds, Rule) {
  for (const char* good : {"pkg-name_2.0", "-x", "_", "ends.", "a..b", "Runtime", "STORAGE"})
    EXPECT_TRUE(validate_package_id(good)) << good;
  for (const char* bad : {"", ".", "..", ".hidden", "a b", "a/b", "a\\b", "caf\xc3\xa9", "runtime", "storage"}) {
    auto result = validate_package_id(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_STREQ(result.error().rudi, "packages.invalid");
    // The message repeats the id as given, which also holds for the empty one: the text then ends
    // after the colon and space.
    EXPECT_EQ(result.error().message, std::string("bad package id: ") + bad);
  }
}

// A "." segment or a doubled slash is accepted inside a path, but a path may not begin with "." or
// consist of slashes alone. A colon is refused anywhere, so drive letters such as "C:/x" fail too.
TEST(PackagePaths, Rule) {
  for (const char* good : {"a", "a/b.json", "a/./b", "a//b", "themes/dark.json"})
    EXPECT_TRUE(validate_package_path(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "./a", "a\\b", "C:/x", "a:b", "/", "//", "."}) {
    auto result = validate_package_path(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message, std::string("bad path in package: ") + bad);
  }
  // The explicit length of 3 keeps the zero byte in the view. Passed as a plain C string, the text
  // would end at "a", which is a valid path.
  EXPECT_FALSE(validate_package_path(std::string_view("a\0b", 3)));
}

TEST(PackageAddresses, WebSegmentsAreEncoded) {
  // The version is one segment, so its slash becomes %2F, while the slashes of the file path stay
  // separators. The trailing slashes of the source do not appear in the result.
  EXPECT_EQ(package_file_address("https://h/p//", "id", "1.0 beta/2", "dir/a b#?.json"),
            "id/1.0%20beta%2F2/dir/a%20b%23%3F.json");
  // A folder source is read through the file system, where "%20" would be a literal name, so
  // nothing is encoded.
  EXPECT_EQ(package_file_address("/folder", "id", "1 0", "a b"), "id/1 0/a b");
}

// What a test needs of the outside: its programs run and their output.
std::string run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  auto result = run_process(ProcessRun{std::move(argv), {}, std::move(input), true});
  // This is EXPECT and not ASSERT because a fatal assertion can only return from a void function.
  // After a failed start the caller goes on with an empty string.
  EXPECT_TRUE(result && result->status == 0) << (result ? result->err : result.error().text());
  return result ? result->out : std::string();
}

std::string base64_file(const fs::path& file) {
  // With -w0 the output is one unbroken line; the default would wrap it with line ends inside the
  // Base64.
  std::string out = run({"base64", "-w0", file.string()});
  return out;
}

// A minisign key of the test, and signatures in the catalogue's form (Base64 of the file).
struct SigningKey {
  fs::path dir;
  std::string public_b64;
  SigningKey(const fs::path& folder) : dir(folder) {
    fs::create_directories(dir);
    // -W makes a key without a password, so neither this call nor a later signature stops at a
    // prompt.
    run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
    public_b64 = base64_file(dir / "k.pub");
  }
  std::string sign(const fs::path& file, bool legacy = false) {
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir / "k.key").string(), "-m", file.string(),
                                     "-x", (dir / "out.sig").string(), "-t", "catalogue"};
    // Index 2 is just after "-S", giving "minisign -S -l -s ...". The flag selects the legacy
    // form; without it minisign hashes the data first.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run(argv);
    // The added line end makes each signature in these tests also check that surrounding white
    // space is ignored.
    return base64_file(dir / "out.sig") + "\r\n";
  }
};

// Runs the same three checks on each signature form: the right data, data changed by one space,
// and the right data with another key. Two malformed signatures follow.
TEST(Minisign, BothFormsAndTheFailures) {
  TempDir dir;
  SigningKey key(dir / "key");
  SigningKey other(dir / "other");
  dir.write("data", "{\"packages\": []}");
  for (bool legacy : {false, true}) {
    std::string signature = key.sign(dir / "data", legacy);
    EXPECT_TRUE(verify_minisign(key.public_b64, signature, "{\"packages\": []}")) << legacy;
    // Still the same JSON value, but one space longer: the signature covers bytes and not meaning.
    auto changed = verify_minisign(key.public_b64, signature, "{\"packages\": [ ]}");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "The signature verification failed");
    auto foreign = verify_minisign(other.public_b64, signature, "{\"packages\": []}");
    ASSERT_FALSE(foreign);
    // A foreign key is reported in its own words, so a user can tell a wrong key from altered
    // data.
    EXPECT_EQ(foreign.error().message, "The signature was created with a different key than the one provided");
  }
  // The first text is not Base64 at all; the second decodes, but not to a signature file, and so
  // fails one step later with a different message.
  EXPECT_STREQ(verify_minisign(key.public_b64, "not base64!", "x").error().rudi, "packages.signature");
  EXPECT_EQ(verify_minisign(key.public_b64, "aGVsbG8=", "x").error().message, "Invalid encoding in minisign data");
}

// A static file server of the test on 127.0.0.1 (HTTPS with its own certificate when given one);
// every request's raw path goes to the log.
constexpr const char* kServer = R"PY(
import http.server, ssl, sys, functools, os
root, log, cert = sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        with open(log, "a") as f: f.write(self.path + "\n")
    def translate_path(self, path):
        # A registry's package document: "/name" answers "name.json".
        found = super().translate_path(path)
        if os.path.isdir(found) and os.path.isfile(found.rstrip("/") + ".json"): return found.rstrip("/") + ".json"
        return found
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert + ".crt", cert + ".key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Serves a folder through the Python script and exposes the raw request paths. The log lies in the
// work folder, outside the served root in both uses here, so it never turns up as a served file.
class FileServer {
 public:
  FileServer(const fs::path& work, const fs::path& root, bool tls)
      : log_(work / "requests.log"), server_(work, kServer, {root.string(), log_.string()}, tls) {}
  const std::string& address() const { return server_.address(); }
  std::string ca_file() const { return server_.ca_file(); }
  // Reads the log afresh on each call. The handler opens, appends and closes it for each request,
  // so finished requests are on disk by then.
  std::string requests() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Must stay declared before the server, whose constructor arguments use this path; members are
  // initialised in the order of their declaration.
  fs::path log_;
  testing_support::PythonServer server_;
};

std::string sha256_of(const std::string& bytes) {
  // sha256sum prints the digest, then the name of its input; the first 64 characters are the 256
  // bits in hexadecimal.
  return run({"sha256sum"}, bytes).substr(0, 64);
}

// Gives each test a fresh folder, key and HTTPS source. A test calls publish to write the files,
// the catalogue and its signature, then install to run the real installation against them.
// Publishing again replaces the catalogue and its signature while the server keeps running.
class Catalogue : public ::testing::Test {
 protected:
  Catalogue() : key_(dir_ / "key"), server_(dir_.path(), dir_ / "source", true) {
    // The server's certificate is the test's own, so requests fail unless its authority is passed
    // along in these options.
    options_.extra_ca_file = server_.ca_file();
    packages_ = dir_ / "Packages";
  }

  // A package "tool" of version "1 0" whose files are served; `entry_files` may lie about them.
  void publish(const Json& entry_files, const std::map<std::string, std::string>& files) {
    // Files are stored under the plain "1 0"; the server decodes "%20" from the request before it
    // looks for the folder.
    for (const auto& [path, bytes] : files) dir_.write(fs::path("source/tool/1 0") / path, bytes);
    Json catalog = {{"packages", Json::array({{{"id", "tool"}, {"version", "1 0"}, {"type", "language"},
                                               {"name", {{"en", "Tool"}}}, {"files", entry_files}}})},
                    {"generated", "today"}};
    dir_.write("source/index.json", catalog.dump());
    // Signing comes last because minisign reads the catalogue from disk; writing the catalogue
    // afterwards would break the signature.
    dir_.write("source/index.json.sig", key_.sign(dir_ / "source/index.json"));
  }
  // The added slash checks that a source ending in "/" reaches the same addresses as one without.
  Result<Json> install() { return install_package(packages_, server_.address() + "/", "tool", std::nullopt, key_.public_b64, options_); }

  // The folder is declared first since the key and the server are built inside it, and it is
  // therefore destroyed last, after the server.
  TempDir dir_;
  SigningKey key_;
  FileServer server_;
  SourceOptions options_;
  fs::path packages_;
};

// Has to be a script that really runs: the install test executes the installed copy and expects
// "hi" from it.
const std::string kScript = "#!/bin/sh\necho hi\n";
// "${package}" is plain text here, in a raw string; reading the installed file back must return it
// unexpanded.
const std::string kManifest = R"({"name": "tool", "servers": [{"id": "s", "command": ["${package}/bin/server"]}]})";

// Follows one package through its life: verified catalogue, installation, listing, replacement and
// removal. The later steps depend on what the earlier ones left in the folder.
TEST_F(Catalogue, InstallsWhatTheSignedCatalogueNames) {
  // Mixes both accepted shapes of a file entry, the object with named fields and the array of
  // path, size and digest. The third digest is in upper case while sha256sum writes lower case, so
  // the comparison must ignore case.
  publish(Json::array({{{"path", "bin/server"}, {"size", kScript.size()}, {"sha256", sha256_of(kScript)}},
                       Json::array({"package.json", kManifest.size(), sha256_of(kManifest)}),
                       Json::array({"themes/a b.json", 2, "44136FA355B3678A1146AD16F7E8649E94FB4FC21FE77E8310C060F61CAAFF8A"})}),
          {{"bin/server", kScript}, {"package.json", kManifest}, {"themes/a b.json", "{}"}});
  auto catalog = verify_catalog(server_.address(), std::nullopt, key_.public_b64, options_);
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ((*catalog)["generated"], "today");

  auto record = install();
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["id"], "tool");
  EXPECT_EQ((*record)["version"], "1 0");
  EXPECT_EQ((*record)["manifest"]["name"], "tool");
  // The record names the runtime folder although no npm dependencies were installed, so the path
  // is derived and does not show that the folder exists.
  EXPECT_EQ((*record)["runtime"], (packages_ / "runtime" / "tool").string());
  // The address segments went out encoded.
  EXPECT_NE(server_.requests().find("/tool/1%200/themes/a%20b.json"), std::string::npos) << server_.requests();
  // The script stays runnable; a data file does not become so.
  struct stat st{};
  // An ASSERT, because the mode bits below mean nothing if stat did not fill the structure.
  ASSERT_EQ(::stat((packages_ / "tool/bin/server").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((packages_ / "tool/package.json").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
  EXPECT_EQ(run({(packages_ / "tool/bin/server").string()}), "hi\n");
  // The installed manifest: the entry, keys sorted, indented, no final newline.
  std::string installed = dir_.read("Packages/tool/.uvo-package.json");
  // Sorted keys put "files" first and "version" last, so checking both ends covers the order, the
  // indentation and the missing final newline.
  EXPECT_TRUE(installed.starts_with("{\n  \"files\": [")) << installed;
  EXPECT_TRUE(installed.ends_with("\"version\": \"1 0\"\n}")) << installed;
  // Neither working folder may remain after success; a leftover would sit among the packages.
  EXPECT_FALSE(fs::exists(packages_ / ".tmp-tool"));
  EXPECT_FALSE(fs::exists(packages_ / ".old-tool"));

  // A second install replaces the folder wholesale; listing and removal see it.
  dir_.write("Packages/tool/added-by-hand", "x");
  // The file added by hand disappears only if the folder is swapped as a whole; copying the new
  // files over the old ones would keep it.
  ASSERT_TRUE(install());
  EXPECT_FALSE(fs::exists(packages_ / "tool/added-by-hand"));
  dir_.write("Packages/runtime/.uvo-package.json", "{}");  // never a package
  dir_.write("Packages/plain-file", "{}");
  Json list = list_installed_packages(packages_);
  // Only "tool" counts: "runtime" is reserved even with a manifest inside, and a plain file is not
  // a package folder.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "tool");
  EXPECT_EQ(read_package_file(packages_, "tool", "package.json").value(), kManifest);
  // Reading applies the same path rule as installing, so "../x" is refused as invalid and not
  // reported as a missing file.
  EXPECT_STREQ(read_package_file(packages_, "tool", "../x").error().rudi, "packages.invalid");
  // Stands in for an earlier npm run, so that the removal below has a runtime folder to delete.
  fs::create_directories(packages_ / "runtime/tool/node_modules");
  ASSERT_TRUE(remove_package(packages_, "tool"));
  EXPECT_FALSE(fs::exists(packages_ / "tool"));
  EXPECT_FALSE(fs::exists(packages_ / "runtime/tool"));
  // Just the package's own part goes; the shared parent folder may hold the dependencies of other
  // packages.
  EXPECT_TRUE(fs::exists(packages_ / "runtime"));
  EXPECT_STREQ(remove_package(packages_, "runtime").error().rudi, "packages.invalid");
}

// Installs a good version first, then offers two bad ones, and checks that each leaves the good
// version untouched.
TEST_F(Catalogue, WrongDigestOrLengthIsRefusedAndTheInstalledVersionStays) {
  publish(Json::array({Json::array({"package.json", kManifest.size(), sha256_of(kManifest)})}), {{"package.json", kManifest}});
  ASSERT_TRUE(install());
  std::string tampered = kManifest + " ";
  // The first catalogue gives the served file's true length but the digest of the original, so the
  // digest must catch it. The second gives the original's length, one byte short of what is
  // served, so the length already differs.
  for (const auto& files : {Json::array({Json::array({"package.json", tampered.size(), sha256_of(kManifest)})}),
                            Json::array({Json::array({"package.json", kManifest.size(), sha256_of(kManifest)})})}) {
    // The catalogue is signed properly each time, which means the refusal comes from the file
    // check and not from the signature on the catalogue.
    publish(files, {{"package.json", tampered}});
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().rudi, "packages.signature");
    EXPECT_EQ(result.error().message, "package.json does not match the catalog");
    EXPECT_FALSE(fs::exists(packages_ / ".tmp-tool"));
    EXPECT_EQ(dir_.read("Packages/tool/package.json"), kManifest);
  }
}

// Goes through the failures in the order in which the code meets them. The catalogue's content
// matters only after its signature has been verified.
TEST_F(Catalogue, BadSignaturesAndMissingEntries) {
  publish(Json::array(), {});
  // A catalogue changed after signing.
  dir_.write("source/index.json", "{\"packages\": [{\"id\": \"tool\", \"files\": []}]}");
  // The signature on the server still belongs to the catalogue that publish wrote, so the bytes no
  // longer match it.
  auto changed = install();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "The signature verification failed");
  // Signed by another key.
  SigningKey other(dir_ / "other");
  // Now the signature fits the changed bytes, and the key is the only thing left that is wrong.
  dir_.write("source/index.json.sig", other.sign(dir_ / "source/index.json"));
  EXPECT_EQ(install().error().message, "The signature was created with a different key than the one provided");
  // Both files are present here, so the fetches succeed and the empty key is what stops the check.
  EXPECT_EQ(verify_catalog(server_.address(), std::nullopt, "", options_).error().message, "no public key");
  // No signature at all: a network failure, before the key is looked at.
  fs::remove(dir_ / "source/index.json.sig");
  // The key is empty here as well, yet the missing file is reported, because both downloads come
  // before the key check. The blank proxy text counts as no proxy: the request still reaches the
  // local server and gets its 404.
  auto unsigned_ = verify_catalog(server_.address(), "  ", "", options_);
  EXPECT_STREQ(unsigned_.error().rudi, "packages.network");
  EXPECT_NE(unsigned_.error().message.find("404 Not Found"), std::string::npos) << unsigned_.error().message;
  // A certificate nobody trusts.
  auto untrusted = verify_catalog(server_.address(), std::nullopt, key_.public_b64);
  EXPECT_STREQ(untrusted.error().rudi, "packages.network");
  // Not in the catalogue, and a bad file path, once the catalogue verified.
  publish(Json::array({Json::array({"../escape", 1, "00"})}), {});
  auto bad_path = install();
  EXPECT_EQ(bad_path.error().message, "bad path in package: ../escape");
  // An id that the verified catalogue lacks is an error of its own; the second call repeats the
  // request to check the wording.
  EXPECT_FALSE(install_package(packages_, server_.address(), "other", std::nullopt, key_.public_b64, options_));
  EXPECT_EQ(install_package(packages_, server_.address(), "other", std::nullopt, key_.public_b64, options_).error().message,
            "other is not in the catalog");
}

// A source that keeps sending a byte now and then, never fast enough to finish.
constexpr const char* kTrickle = R"PY(
import http.server, time
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "1000000")
        self.end_headers()
        try:
            while True:
                self.wfile.write(b" "); self.wfile.flush(); time.sleep(0.1)
        except OSError: pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The source sends one byte each 0.1 s, about 10 bytes a second. That stays above the client's
// low-speed limit of 1 byte a second, so only the deadline can end the transfer.
TEST(PackageSources, ASlowSourceEndsAtTheDeadline) {
  TempDir dir;
  testing_support::PythonServer server(dir.path(), kTrickle, {}, false);
  SourceOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The text is given separately because the deadline is a point in time; the error message quotes
  // these words as they stand.
  options.deadline_text = "1 s";
  // The key is a dummy: the first download already fails, so it is never examined.
  auto slow = verify_catalog(server.address(), std::nullopt, "key", options);
  ASSERT_FALSE(slow);
  EXPECT_STREQ(slow.error().rudi, "packages.network");
  EXPECT_EQ(slow.error().message, server.address() + "/index.json: no answer within 1 s");
  // Past the deadline a request is not begun.
  EXPECT_EQ(fetch_package_source(server.address(), std::nullopt, "index.json.sig", options).error().message,
            server.address() + "/index.json.sig: no answer within 1 s");
}

// npm installs from a registry of the test: one package "uvo-fixture-dep" served as a packument
// and its tarball.
constexpr const char* kRegistry = R"PY(
import hashlib, base64, io, json, sys, tarfile
root, port = sys.argv[1], sys.argv[2]
data = io.BytesIO()
with tarfile.open(fileobj=data, mode="w:gz") as tar:
    for name, text in {"package/package.json": '{"name":"uvo-fixture-dep","version":"1.0.0","main":"index.js"}',
                       "package/index.js": "module.exports = 42\n"}.items():
        info = tarfile.TarInfo(name); body = text.encode(); info.size = len(body); info.mode = 0o644
        tar.addfile(info, io.BytesIO(body))
tgz = data.getvalue()
import os
os.makedirs(root + "/uvo-fixture-dep/-", exist_ok=True)
open(root + "/uvo-fixture-dep/-/uvo-fixture-dep-1.0.0.tgz", "wb").write(tgz)
version = {"name": "uvo-fixture-dep", "version": "1.0.0",
           "dist": {"tarball": "http://127.0.0.1:%s/uvo-fixture-dep/-/uvo-fixture-dep-1.0.0.tgz" % port,
                    "shasum": hashlib.sha1(tgz).hexdigest(),
                    "integrity": "sha512-" + base64.b64encode(hashlib.sha512(tgz).digest()).decode()}}
packument = {"name": "uvo-fixture-dep", "dist-tags": {"latest": "1.0.0"}, "versions": {"1.0.0": version}}
open(root + "/uvo-fixture-dep/index.json", "w").write(json.dumps(packument))
)PY";

// Builds a registry, installs from it, repeats the call, then asks for a package it does not have.
// The steps share one runtime folder, so the failure also shows what becomes of an earlier
// success.
TEST(NpmDependencies, InstalledOnceFromTheRegistryThenRemembered) {
  TempDir dir;
  fs::create_directories(dir / "registry");
  // The server has to start first, as the package document contains the tarball's full address and
  // the port is known only once the server listens.
  FileServer registry(dir.path(), dir / "registry", false);
  std::string port = registry.address().substr(registry.address().rfind(':') + 1);
  // The temporary stream is closed at the end of this statement, so the script is completely
  // written before Python runs it.
  std::ofstream(dir / "registry.py") << kRegistry;
  run({"/usr/bin/python3", (dir / "registry.py").string(), (dir / "registry").string(), port});
  // The package document answers the package's own address.
  fs::rename(dir / "registry/uvo-fixture-dep/index.json", dir / "registry/uvo-fixture-dep.json");
  // npm is the user's own program: its registry and cache come from its environment.
  setenv("npm_config_registry", (registry.address() + "/").c_str(), 1);
  // A cache inside the test's folder keeps packages stored by earlier runs from answering in place
  // of the registry.
  setenv("npm_config_cache", (dir / "npm-cache").c_str(), 1);
  // Points to a file that the test does not create, which keeps the user's own npm settings out of
  // the run.
  setenv("npm_config_userconfig", (dir / "npmrc").c_str(), 1);

  fs::path packages = dir / "Packages";
  std::vector<std::string> lines;
  auto on_line = [&](const std::string& line) { lines.push_back(line); };
  Json deps = {{"uvo-fixture-dep", "^1.0.0"}};
  auto first = install_npm_dependencies(packages, "tool", "/usr/bin/node", deps, on_line);
  ASSERT_TRUE(first) << first.error().message << "\n" << first.error().detail.value_or("");
  EXPECT_TRUE(*first);
  EXPECT_TRUE(fs::exists(packages / "runtime/tool/node_modules/uvo-fixture-dep/index.js"));
  // This exact text serves as both "package.json" and the marker; the check below pins the key
  // order, the indentation and the missing final newline.
  std::string project = "{\n  \"dependencies\": {\n    \"uvo-fixture-dep\": \"^1.0.0\"\n  },\n"
                        "  \"name\": \"uvo-runtime-tool\",\n  \"private\": true\n}";
  std::ifstream marker(packages / "runtime/tool/.installed");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), project);
  // The same list again: nothing runs.
  auto again = install_npm_dependencies(packages, "tool", "/usr/bin/node", deps, on_line);
  ASSERT_TRUE(again);
  // False means that the marker matched and "node_modules" was there, so npm was not started.
  EXPECT_FALSE(*again);

  // A dependency the registry does not have: npm fails, the marker is gone, the lines are the detail.
  auto missing = install_npm_dependencies(packages, "tool", "/usr/bin/node", Json{{"uvo-no-such-dep", "1"}}, on_line);
  // The different dependency changes the project text, so the marker of the first run does not
  // match and npm does start.
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().rudi, "packages.npm");
  EXPECT_TRUE(missing.error().message.starts_with("npm install failed (exit code: ")) << missing.error().message;
  EXPECT_FALSE(missing.error().detail.value_or("").empty());
  // Were the first run's marker still there, asking for the old dependencies again would wrongly
  // count as already installed.
  EXPECT_FALSE(fs::exists(packages / "runtime/tool/.installed"));
  EXPECT_FALSE(lines.empty());
  // The id is checked before any path is built from it, so this call ends without creating a
  // folder or starting npm.
  EXPECT_STREQ(install_npm_dependencies(packages, "../x", "/usr/bin/node", deps, on_line).error().rudi, "packages.invalid");
  EXPECT_FALSE(fs::exists(dir / "x"));
  // The environment belongs to the whole process, so the settings are taken back before other
  // tests run.
  unsetenv("npm_config_registry");
  unsetenv("npm_config_cache");
  unsetenv("npm_config_userconfig");
}

// Sets up both places where npm's script can lie relative to node. The node programs themselves
// need not exist, since only the script file is looked for.
TEST(NpmDependencies, TheProgramBesideNode) {
  TempDir dir;
  dir.write("a/node_modules/npm/bin/npm-cli.js", "");
  dir.write("lib/node_modules/npm/bin/npm-cli.js", "");
  // "b" must really exist: the system resolves "b/../lib" by way of "b" and would not find the
  // script otherwise.
  fs::create_directories(dir / "b");
  auto first = npm_program_for((dir / "a/node").string());
  EXPECT_EQ(first.program, (dir / "a/node").string());
  EXPECT_EQ(first.leading, std::vector<std::string>{(dir / "a/node_modules/npm/bin/npm-cli.js").string()});
  auto second = npm_program_for((dir / "b/node").string());
  // The path keeps its ".." because the candidate is joined and tested but not normalised.
  EXPECT_EQ(second.leading, std::vector<std::string>{(dir / "b/../lib/node_modules/npm/bin/npm-cli.js").string()});
  EXPECT_EQ(npm_program_for("").program, "npm");
  // The "lib" folder is there, but "c" is not, so "c/../lib" cannot be resolved and plain "npm" is
  // chosen.
  EXPECT_EQ(npm_program_for((dir / "c/node").string()).program, "npm");
}

}  // namespace
}  // namespace uvo
