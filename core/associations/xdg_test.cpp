// The registration against a temporary XDG tree, judged by the desktop's own tools: the entry by
// desktop-file-validate, the caches by update-desktop-database and update-mime-database, and
// what the desktop then offers by `gio mime` and `gio info`.
#include "core/associations/xdg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/git/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

class XdgAssociations : public ::testing::Test {
 protected:
  XdgAssociations() {
    places_ = {dir_ / "data", dir_ / "config"};
    app_.registration_name = "UvoRudi";
    app_.name = "Uvo Rudi";
    app_.description = "Editor de código da Quenlow";
    app_.verb_label = "Abrir com Uvo Rudi";
    app_.type_label_template = "Arquivo {ext}";
    app_.exe = (dir_ / "my apps/uvo\"rudi$1").string();
    app_.desktop_id = "com.quenlow.uvorudi.desktop";
    // The desktop offers only entries whose program exists; this one notes the files it gets.
    fs::create_directories(dir_ / "my apps");
    dir_.write(fs::path("my apps") / "uvo\"rudi$1", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n");
    fs::permissions(app_.exe, fs::perms::owner_all);
  }

  // A program of the desktop with this tree as the user's folders.
  ProcessResult desktop_tool(std::vector<std::string> argv) {
    auto r = run_process(ProcessRun{std::move(argv),
                                    {{"XDG_DATA_HOME", places_.data_home.string()},
                                     {"XDG_CONFIG_HOME", places_.config_home.string()},
                                     {"XDG_DATA_DIRS", "/usr/share"},
                                     {"XDG_CONFIG_DIRS", (dir_ / "none").string()},
                                     {"XDG_CURRENT_DESKTOP", ""}},
                                    std::nullopt, true});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : ProcessResult{};
  }
  std::string gio_mime(const std::string& type) { return desktop_tool({"gio", "mime", type}).out; }

  fs::path desktop() const { return places_.data_home / "applications" / app_.desktop_id; }

  TempDir dir_;
  XdgPlaces places_;
  AssociationApp app_;
};

TEST_F(XdgAssociations, RegistrationIsWhatTheDesktopReads) {
  AssociationChoices choices{{"web", "data"}, {"tpl"}, {".css"}, true};
  ASSERT_TRUE(register_associations(app_, choices, places_, system_mime_lookup()));

  auto valid = desktop_tool({"desktop-file-validate", desktop().string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  // Hints (menu placement advice) are no faults of the entry.
  EXPECT_EQ(valid.out.find("error:"), std::string::npos) << valid.out;
  EXPECT_EQ(valid.out.find("warning:"), std::string::npos) << valid.out;

  // The desktop's database and `gio` both see the application as a candidate. No default is
  // written: with none chosen GIO merely ranks entries of the user's own folder first.
  std::string cache = dir_.read("data/applications/mimeinfo.cache");
  EXPECT_NE(cache.find("application/x-php=com.quenlow.uvorudi.desktop;"), std::string::npos) << cache;
  std::string php = gio_mime("application/x-php");
  EXPECT_NE(php.find("Registered applications:\n\tcom.quenlow.uvorudi.desktop"), std::string::npos) << php;
  EXPECT_FALSE(fs::exists(places_.config_home / "mimeapps.list"));
  EXPECT_FALSE(is_default_handler(app_, "application/x-php", places_));
  // Left out and not chosen: not offered.
  EXPECT_EQ(gio_mime("text/css").find("com.quenlow.uvorudi.desktop"), std::string::npos);
  EXPECT_EQ(gio_mime("text/x-python").find("com.quenlow.uvorudi.desktop"), std::string::npos);

  // An extension the system has no type for gets a declared type of its own, with its label.
  dir_.write("page.tpl", "{{ x }}");
  auto info = desktop_tool({"gio", "info", "-a", "standard::content-type", (dir_ / "page.tpl").string()});
  EXPECT_NE(info.out.find("text/x-uvorudi-tpl"), std::string::npos) << info.out << info.err;
  EXPECT_NE(gio_mime("text/x-uvorudi-tpl").find("com.quenlow.uvorudi.desktop"), std::string::npos);
  EXPECT_NE(dir_.read("data/mime/packages/com.quenlow.uvorudi.xml").find("<comment>Arquivo TPL</comment>"), std::string::npos);

  auto registered = registered_extensions(app_, places_);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->size(), 16u + 11u - 1u + 1u);
  EXPECT_EQ(registered->front(), ".cjs");
}

// The icon goes into the user's hicolor theme under the entry's id, as a PNG that a decoder
// reads back pixel for pixel, and the entry names it; removal takes it away.
TEST_F(XdgAssociations, TheEntryNamesItsInstalledIcon) {
  app_.icon_width = 2;
  app_.icon_height = 1;
  app_.icon_rgba = std::string("\xff\x00\x00\xff\x00\x80\xff\x40", 8);
  ASSERT_TRUE(register_associations(app_, {{"text"}, {}, {}, true}, places_, system_mime_lookup()));
  EXPECT_NE(dir_.read("data/applications/com.quenlow.uvorudi.desktop").find("\nIcon=com.quenlow.uvorudi\n"), std::string::npos);
  fs::path icon = places_.data_home / "icons/hicolor/2x1/apps/com.quenlow.uvorudi.png";
  ASSERT_TRUE(fs::exists(icon));
  auto valid = desktop_tool({"desktop-file-validate", desktop().string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  const char* decode =
      "import struct,sys,zlib\n"
      "d=open(sys.argv[1],'rb').read(); assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'; i=8; idat=b''\n"
      "while i<len(d):\n"
      " n,=struct.unpack('>I',d[i:i+4]); t=d[i+4:i+8]; body=d[i+8:i+8+n]\n"
      " assert struct.unpack('>I',d[i+8+n:i+12+n])[0]==zlib.crc32(t+body)\n"
      " if t==b'IHDR': print(struct.unpack('>IIBBBBB',body))\n"
      " if t==b'IDAT': idat+=body\n"
      " i+=12+n\n"
      "print(zlib.decompress(idat).hex())\n";
  auto read = run_process(ProcessRun{{"python3", "-c", decode, icon.string()}});
  ASSERT_TRUE(read && read->status == 0) << (read ? read->err : "python3 did not start");
  EXPECT_EQ(read->out, "(2, 1, 8, 6, 0, 0, 0)\n00ff0000ff0080ff40\n");
  ASSERT_TRUE(unregister_associations(app_, places_));
  EXPECT_FALSE(fs::exists(icon));
}

TEST(XdgDescription, FollowsTheLocalesLanguage) {
  for (auto [locale, english] : std::vector<std::pair<const char*, bool>>{
           {"en_US.UTF-8", true}, {"en", true}, {"C.UTF-8", true}, {"POSIX", true}, {"", true},
           {"pt_BR.UTF-8", false}, {"pt", false}, {"de_DE@euro", false}})
    EXPECT_EQ(app_description_for_locale(locale), english ? "Code editor by Quenlow" : "Editor de código da Quenlow") << locale;
}

TEST_F(XdgAssociations, TheExecLineStartsTheProgramWithTheFiles) {
  EXPECT_EQ(desktop_exec_value("/a b/x\"y$z`w\\v%1"), "\"/a b/x\\\"y\\$z\\`w\\\\v%%1\" %F");
  // The program's name is full of quoting hazards.
  ASSERT_TRUE(register_associations(app_, {{"text"}, {}, {}, true}, places_, system_mime_lookup()));
  auto launched = desktop_tool({"gio", "launch", desktop().string(), (dir_ / "a b.md").string(), (dir_ / "c").string()});
  EXPECT_EQ(launched.status, 0) << launched.err;
  std::string args;
  EXPECT_TRUE(testing_support::eventually([&] {
    if (fs::exists(dir_ / "my apps/args")) args = dir_.read("my apps/args");
    // Read again until both lines are there: the file is made before printf writes.
    return std::count(args.begin(), args.end(), '\n') >= 2;
  })) << "the launched program never wrote its arguments: " << args;
  EXPECT_EQ(args, (dir_ / "a b.md").string() + "\n" + (dir_ / "c").string() + "\n");
}

TEST_F(XdgAssociations, DefaultsAndRemovalKeepOtherProgramsEntries) {
  dir_.write("config/mimeapps.list",
             "# mine\n[Default Applications]\ntext/plain=other.desktop;\n\n[Added Associations]\n"
             "text/plain=other.desktop;\ntext/markdown=com.quenlow.uvorudi.desktop;other.desktop;\n");
  ASSERT_TRUE(register_associations(app_, {{"text"}, {}, {}, true}, places_, system_mime_lookup()));
  EXPECT_FALSE(is_default_handler(app_, "text/markdown", places_));

  auto made = make_default_handler(app_, {".md", ".json"}, places_);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, 1u);  // .json is not registered
  EXPECT_TRUE(is_default_handler(app_, "text/markdown", places_));
  EXPECT_NE(gio_mime("text/markdown").find("Default application for “text/markdown”: com.quenlow.uvorudi.desktop"),
            std::string::npos);

  // Fewer choices take away what is no longer chosen.
  ASSERT_TRUE(register_associations(app_, {{}, {"md"}, {}, false}, places_, system_mime_lookup()));
  EXPECT_EQ(*registered_extensions(app_, places_), std::vector<std::string>{".md"});
  EXPECT_EQ(gio_mime("text/plain").find("com.quenlow.uvorudi.desktop"), std::string::npos);

  ASSERT_TRUE(unregister_associations(app_, places_));
  ASSERT_TRUE(unregister_associations(app_, places_));  // twice is no failure
  EXPECT_FALSE(fs::exists(desktop()));
  EXPECT_FALSE(fs::exists(places_.data_home / "mime/packages/com.quenlow.uvorudi.xml"));
  EXPECT_EQ(dir_.read("config/mimeapps.list"),
            "# mine\n[Default Applications]\ntext/plain=other.desktop;\n\n[Added Associations]\n"
            "text/plain=other.desktop;\ntext/markdown=other.desktop;\n");
  EXPECT_TRUE(registered_extensions(app_, places_)->empty());
}

TEST_F(XdgAssociations, ApplyingAgainKeepsTheDefaultsTheUserMade) {
  ASSERT_TRUE(register_associations(app_, {{"text"}, {}, {}, true}, places_, system_mime_lookup()));
  ASSERT_EQ(*make_default_handler(app_, {".md"}, places_), 1u);
  // What Apply and --register-associations run, same choices and fewer.
  ASSERT_TRUE(register_associations(app_, {{"text"}, {}, {}, true}, places_, system_mime_lookup()));
  EXPECT_TRUE(is_default_handler(app_, "text/markdown", places_));
  ASSERT_TRUE(register_associations(app_, {{"text", "web"}, {}, {}, false}, places_, system_mime_lookup()));
  EXPECT_TRUE(is_default_handler(app_, "text/markdown", places_));
  EXPECT_NE(gio_mime("text/markdown").find("Default application for “text/markdown”: com.quenlow.uvorudi.desktop"),
            std::string::npos);
  // Only the complete removal forgets them.
  ASSERT_TRUE(unregister_associations(app_, places_));
  EXPECT_FALSE(is_default_handler(app_, "text/markdown", places_));
}

TEST_F(XdgAssociations, ALinkedMimeappsListIsWrittenThroughTheLinkWithItsMode) {
  ASSERT_TRUE(register_associations(app_, {{"text"}, {}, {}, true}, places_, system_mime_lookup()));
  fs::create_directories(dir_ / "dotfiles");
  fs::create_directories(places_.config_home);
  dir_.write("dotfiles/mimeapps.list", "[Default Applications]\ntext/plain=other.desktop;\n");
  fs::permissions(dir_ / "dotfiles/mimeapps.list", fs::perms(0640));
  fs::create_symlink("../dotfiles/mimeapps.list", places_.config_home / "mimeapps.list");

  ASSERT_TRUE(make_default_handler(app_, {".md"}, places_));
  EXPECT_TRUE(fs::is_symlink(places_.config_home / "mimeapps.list"));
  EXPECT_NE(dir_.read("dotfiles/mimeapps.list").find("text/markdown=com.quenlow.uvorudi.desktop;"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "dotfiles/mimeapps.list").permissions(), fs::perms(0640));
  EXPECT_TRUE(is_default_handler(app_, "text/markdown", places_));

  // A new list is readable by the desktop's other programs, as theirs are.
  fs::remove(places_.config_home / "mimeapps.list");
  ASSERT_TRUE(make_default_handler(app_, {".md"}, places_));
  EXPECT_EQ(fs::status(places_.config_home / "mimeapps.list").permissions(), fs::perms(0644));
}

TEST_F(XdgAssociations, AFifoInPlaceOfTheListIsRefusedWithoutWaiting) {
  ASSERT_TRUE(register_associations(app_, {{"text"}, {}, {}, true}, places_, system_mime_lookup()));
  fs::create_directories(places_.config_home);
  ASSERT_EQ(::mkfifo((places_.config_home / "mimeapps.list").c_str(), 0600), 0);
  // Nobody writes the FIFO: a blocking read would hang here.
  EXPECT_FALSE(is_default_handler(app_, "text/markdown", places_));
  EXPECT_FALSE(make_default_handler(app_, {".md"}, places_));
  fs::remove(places_.config_home / "mimeapps.list");
  dir_.write("config/mimeapps.list", std::string(5 << 20, '#'));
  EXPECT_FALSE(make_default_handler(app_, {".md"}, places_));
}

TEST_F(XdgAssociations, AFolderThatCannotBeMadeFailsTheRegistration) {
  dir_.write("data", "a file where the folder should be");
  EXPECT_FALSE(register_associations(app_, default_association_choices(), places_, system_mime_lookup()));
}

}  // namespace
}  // namespace uvo
