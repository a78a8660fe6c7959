/*
 * Exercises package discovery from the raw query output to a finished Desktop, with XML decoding,
 * the application id rule and version comparison checked separately. Most tests are tables of
 * inputs and wanted results. The manifest tests work on disk: Manifest and App compose the XML,
 * Package writes it next to the programs it names, and desktopFromManifest reads that folder back.
 * The fallback that derives packages from running images is tested on made-up process lists with
 * the owner and the WindowsApps root passed in, so it needs no Windows host.
 */
#include "internal/platform/desktop.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/clients.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/xml.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

using safeio::testfs::TempDir;

TEST(PackageQuery, OutputDecoding) {
  // One byte-order mark is skipped, the unknown key Extra is ignored, and a null or absent field
  // becomes an empty string, so the second record keeps only its Name. The JSON has no
  // registration field; the decoder sets that flag on both records.
  auto list = packagesFromCurrentUserQuery(
      "\xEF\xBB\xBF"
      R"([{"Name":"OpenAI.Codex","Version":"26.1.2.0","InstallLocation":"C:\\Apps\\X","PackageFullName":"F",)"
      R"("PackageFamilyName":"Fam","Extra":1},{"Name":"OpenAI.Codex","InstallLocation":null}])");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<packageRecord>{{"OpenAI.Codex", "26.1.2.0", "C:\\Apps\\X", "F", "Fam", true},
                                               {"OpenAI.Codex", "", "", "", "", true}}));
  // An empty list is a success with no records, which keeps "not installed" apart from output that
  // can't be read.
  auto empty = packagesFromCurrentUserQuery("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Refused are no bytes at all, an object in place of the list, a Name that is a number, an
  // element that is no object, JSON that stops early, and a second byte-order mark, since only one
  // is taken off.
  for (std::string_view bad : {"", "{}", R"([{"Name":1}])", "[1]", "[", "\xEF\xBB\xBF\xEF\xBB\xBF[]"}) {
    EXPECT_FALSE(packagesFromCurrentUserQuery(bad)) << bad;
  }
}

TEST(PackageQuery, FailsWhereNoPowerShellAnswersAndOverflowIsRefused) {
  // Host: no powershell.exe; Wine: its powershell.exe prints nothing.
  EXPECT_FALSE(queryPackages(base::Context::Background()));

  // The limit is inclusive: 1048577 bytes is one past 1 MiB and fails, while exactly 1048576 bytes
  // come back whole.
  auto big = runDiscoveryHelper(base::Context::Background(), testkit::TestChildPath(), {"bytes", "1048577"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), kErrHelperOutput);
  auto fits = runDiscoveryHelper(base::Context::Background(), testkit::TestChildPath(), {"bytes", "1048576"});
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->size(), 1048576u);
  // A child told to exit with 3 counts as a failure, not as a run with empty output.
  auto failed = runDiscoveryHelper(base::Context::Background(), testkit::TestChildPath(), {"exit", "3"});
  ASSERT_FALSE(failed);
}

TEST(RegisteredAppId, Table) {
  // A full name has five parts joined by underscores: name, version, architecture, resource id and
  // publisher hash. The resource id is empty here, hence the double underscore. The family name
  // joins the first part and the last, so the two names can be checked against each other.
  const std::string full = "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0";
  const std::string family = "OpenAI.Codex_2p2nqsd0c76g0";
  struct Case {
    std::string full, family, id, want;
  };
  // The id must start with a letter, and an underscore or a non-ASCII letter spoils it; 64
  // characters pass and 65 fail. The later rows break the names instead: a family with another
  // hash, an upper-case hash, a full name with one underscore before the hash and so only four
  // parts, and a lower-case package name. Every refusal gives an empty string, not a partial id.
  const Case cases[] = {
      {full, family, "App", family + "!App"},
      {full, family, "Codex.Main2", family + "!Codex.Main2"},
      {full, family, "2App", ""},
      {full, family, "App_1", ""},
      {full, family, std::string(65, 'a'), ""},
      {full, family, std::string(64, 'a'), family + "!" + std::string(64, 'a')},
      {full, family, "Apç", ""},
      {full, family, "", ""},
      {full, "OpenAI.Codex_other", "App", ""},
      {"OpenAI.Codex_26.1.2.0_x64__2P2NQSD0C76G0", "OpenAI.Codex_2P2NQSD0C76G0", "App", ""},
      {"OpenAI.Codex_26.1.2.0_x64_2p2nqsd0c76g0", family, "App", ""},
      {"openai.codex_26.1.2.0_x64__2p2nqsd0c76g0", "openai.codex_2p2nqsd0c76g0", "App", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(registeredAppID(c.full, c.family, c.id), c.want) << c.full << " " << c.id;
}

TEST(VersionGreater, Table) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  // Parts compare as numbers, so 26.1.10 beats 26.1.2 although it sorts lower as text. A missing
  // part equals 0, which makes 1.2 and 1.2.0 equal, and equal versions are not greater in either
  // direction. A part that is no number ranks below 1, and 99999999999, which doesn't fit in 32
  // bits, does not beat 4294967295, the largest value that does.
  const Case cases[] = {
      {"26.1.10", "26.1.2", true}, {"26.1.2", "26.1.10", false}, {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},     {"1.2.1", "1.2", true},       {"1.2", "1.2", false},
      {"1.x", "1.0", false},       {"1.1", "1.x", true},         {"99999999999", "4294967295", false},
      {"4294967295", "4294967294", true}, {"", "0", false},      {"0.0.1", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(versionGreater(c.a, c.b), c.want) << c.a << " > " << c.b;
}

TEST(Xml, LocalNamesEntitiesAndRefusals) {
  // Covers what a manifest may contain: prefixes are dropped from element names, namespace
  // declarations don't show up as attributes, and both quote styles work. The decimal reference 46
  // and the hexadecimal 2E are both a full stop, so the version reads 1.2.3.
  auto doc = parseXml(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- c -->"
      "<Package xmlns=\"u\" xmlns:uap=\"v\"><uap:Identity Name=\"A&amp;B\" Version='1&#46;2&#x2E;3'/>"
      "<Text><![CDATA[<not/>]]>x &lt; y</Text></Package>");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->name, "Package");
  EXPECT_TRUE(doc->attributes.empty());
  ASSERT_EQ(doc->Children("Identity").size(), 1u);
  EXPECT_EQ(doc->Children("Identity")[0]->Attribute("Name"), "A&B");
  EXPECT_EQ(doc->Children("Identity")[0]->Attribute("Version"), "1.2.3");
  // Each entry breaks one rule: document type and entity declarations, undefined entities in text
  // and in an attribute, mismatched or unclosed tags, two roots, a repeated attribute, an unquoted
  // value, empty input, and a byte that is not valid UTF-8.
  for (std::string_view bad :
       {"<!DOCTYPE p [<!ENTITY x \"y\">]><p/>", "<p>&x;</p>", "<p a=\"&x;\"/>", "<p></q>", "<p>", "<p/><q/>",
        "<p a='1' a='2'/>", "<p a=1/>", "", "<p><!ENTITY x 'y'></p>", "<p a='\xff'/>"}) {
    EXPECT_FALSE(parseXml(bad)) << bad;
  }
}

// A package folder with a manifest and the files it names.
struct Package {
  TempDir dir;
  // Returns the folder, ready to be used as InstallLocation. A second call replaces the manifest
  // in the same folder.
  std::string Write(std::string_view manifest, std::vector<std::string> exes = {"app\\Codex.exe"}) {
    safeio::testfs::WriteFile(dir / "AppxManifest.xml", manifest);
    // Taken by value because the separators are rewritten in place. On POSIX a backslash is an
    // ordinary character, so without the rewrite "app\Codex.exe" would become one oddly named file
    // instead of a file in a folder.
    for (auto rel : exes) {
#ifndef _WIN32
      std::replace(rel.begin(), rel.end(), '\\', '/');
#endif
      std::filesystem::create_directories(safeio::testfs::FsPath(base::path::native::Dir(dir / rel)));
      // The content is one that nativeExecutable accepts, which the KnownImages test relies on
      // too.
      safeio::testfs::WriteFile(dir / rel, testutil::Console());
    }
    return dir.path();
  }
};

// The default version equals the one in the full names used below, so a record agrees with its
// manifest unless a case changes it. Arguments go in unescaped and must already be valid inside
// XML.
std::string Manifest(std::string apps, std::string identity = "OpenAI.Codex", std::string version = "26.1.2.0") {
  return "<?xml version=\"1.0\"?><Package xmlns=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10\" "
         "xmlns:uap=\"http://schemas.microsoft.com/appx/manifest/uap/windows10\" "
         "xmlns:uap3=\"http://schemas.microsoft.com/appx/manifest/uap/windows10/3\">"
         "<Identity Name=\"" + identity + "\" Version=\"" + version + "\" Publisher=\"CN=x\"/><Applications>" + apps +
         "</Applications></Package>";
}

// Without an alias the element has no Extensions at all. Without alias_exe the extension names no
// program of its own, and the first row of the table expects the alias to count for the
// application then.
std::string App(std::string id, std::string exe, std::string alias = "", std::string alias_exe = "") {
  std::string ext;
  if (!alias.empty()) {
    ext = "<Extensions><uap3:Extension Category=\"windows.appExecutionAlias\"" +
          (alias_exe.empty() ? std::string() : " Executable=\"" + alias_exe + "\"") +
          "><uap3:AppExecutionAlias><uap3:ExecutionAlias Alias=\"" + alias +
          "\"/></uap3:AppExecutionAlias></uap3:Extension></Extensions>";
  }
  return "<Application Id=\"" + id + "\" Executable=\"" + exe + "\">" + ext + "</Application>";
}

TEST(DesktopFromManifest, Table) {
  const std::string full = "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0";
  const std::string family = "OpenAI.Codex_2p2nqsd0c76g0";
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> files;
    // What the query reported, which may differ from the version inside the manifest.
    std::string version = "26.1.2.0";
    bool current_user = true;
    // The beginning of the wanted error text; empty means that a Desktop is expected and the
    // fields below apply.
    std::string error = "";
    std::string path = "app\\Codex.exe";
    bool verified = true;
    std::string aumid = "";
    bool alias = false;
  };
  const Case cases[] = {
      {"verified with alias", Manifest(App("App", "app/Codex.exe", "CHATGPT-DESKTOP.EXE")), {"app\\Codex.exe"},
       "26.1.2.0", true, "", "app\\Codex.exe", true, family + "!App", true},
      {"alias on an extension of another program",
       Manifest(App("App", "app\\Codex.exe", "chatgpt-desktop.exe", "other\\x.exe")), {"app\\Codex.exe"},
       "26.1.2.0", true, "", "app\\Codex.exe", true, family + "!App", false},
      {"alias on the same executable written otherwise",
       Manifest(App("App", "app\\Codex.exe", "chatgpt-desktop.exe", "APP/codex.exe")), {"app\\Codex.exe"},
       "26.1.2.0", true, "", "app\\Codex.exe", true, family + "!App", true},
      {"queried version differs: not verified, no AUMID, no alias",
       Manifest(App("App", "app\\Codex.exe", "chatgpt-desktop.exe")), {"app\\Codex.exe"}, "26.1.3.0", true, "",
       "app\\Codex.exe", false},
      {"a fallback record is never verified", Manifest(App("App", "app\\Codex.exe")), {"app\\Codex.exe"}, "", false,
       "", "app\\Codex.exe", false},
      {"an id that fails its rule gives no AUMID", Manifest(App("1App", "app\\Codex.exe", "chatgpt-desktop.exe")),
       {"app\\Codex.exe"}, "26.1.2.0", true, "", "app\\Codex.exe", true, "", false},
      {"first valid application wins",
       Manifest(App("A", "..\\evil\\codex.exe") + App("B", "app\\helper.exe") + App("C", "C:\\x\\codex.exe") +
                App("D", "missing\\codex.exe") + App("E", "ChatGPT.exe") + App("F", "app\\Codex.exe")),
       {"app\\Codex.exe", "ChatGPT.exe", "app\\helper.exe"}, "26.1.2.0", true, "", "ChatGPT.exe", true,
       family + "!E"},
      {"identity of another package", Manifest(App("App", "app\\Codex.exe"), "OpenAI.CodexBeta"), {"app\\Codex.exe"},
       "26.1.2.0", true, std::string(kErrPackageIdentity)},
      {"no application qualifies", Manifest(App("App", "app\\..\\..\\codex.exe")), {}, "26.1.2.0", true,
       std::string(kErrNoPackageExecutable)},
      {"a DOCTYPE never decodes", "<!DOCTYPE Package [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
                                      Manifest(App("App", "app\\Codex.exe")),
       {"app\\Codex.exe"}, "26.1.2.0", true, "xml:"},
  };
  for (const auto& c : cases) {
    Package pkg;
    const std::string folder = pkg.Write(c.manifest, c.files);
    auto d = desktopFromManifest({"OpenAI.Codex", c.version, folder, full, family, c.current_user});
    if (!c.error.empty()) {
      ASSERT_FALSE(d) << c.name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // "xml:" thus stands for any decoding error.
      EXPECT_EQ(d.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << d.error().Text();
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    std::string rel = c.path;
#ifndef _WIN32
    std::replace(rel.begin(), rel.end(), '\\', '/');
#endif
    EXPECT_EQ(d->Path, pkg.dir / rel) << c.name;
    EXPECT_EQ(d->Version, "26.1.2.0") << c.name;
    EXPECT_EQ(d->Package, full) << c.name;
    EXPECT_EQ(d->RegistrationVerified, c.verified) << c.name;
    EXPECT_EQ(d->AppUserModelID, c.aumid) << c.name;
    EXPECT_EQ(d->storeAlias, c.alias) << c.name;
  }
}

TEST(DesktopFromManifest, RecordsThatAreNotThePackage) {
  Package pkg;
  const std::string folder = pkg.Write(Manifest(App("App", "app\\Codex.exe")));
  // The folder holds a valid manifest, so the first record fails on its name alone, which is
  // compared with case. The second fails because its location is not absolute.
  for (const packageRecord& r : {packageRecord{"openai.codex", "", folder, "", "", true},
                                 packageRecord{"OpenAI.Codex", "", "relative\\folder", "", "", true}}) {
    auto d = desktopFromManifest(r);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), kErrUnrecognizedPackage);
  }
  TempDir empty;
  EXPECT_FALSE(desktopFromManifest({"OpenAI.Codex", "", empty.path(), "", "", true}));

  // A manifest longer than 2 MiB is cut and fails to decode.
  const std::string padded = Manifest(App("App", "app\\Codex.exe")) + "<!--" + std::string(kManifestLimit, ' ') + "-->";
  // The cut falls inside the trailing comment, which is then never closed. Everything before it is
  // well formed, so the length alone causes the failure.
  pkg.Write(padded);
  EXPECT_FALSE(desktopFromManifest({"OpenAI.Codex", "", folder, "", "", true}));
}

TEST(RunningPackages, ImagesOfTheOwnerUnderWindowsApps) {
  const std::string apps = R"(C:\Program Files\WindowsApps)";
  // Processes 1 and 2 run from the same package and give one record. Process 3 has another owner,
  // 4 has its last flag set, 5 lies outside the WindowsApps folder, and 6 sits in a folder whose
  // name has no underscore part. Process 7 shows that forward slashes are accepted.
  const std::vector<processInfo> inv = {
      {1, 0, 1, "codex.exe", apps + R"(\OpenAI.Codex_26.1.2.0_x64__abc\app\Codex.exe)", "S-me", 1, false},
      {2, 0, 1, "codex.exe", apps + R"(\OpenAI.Codex_26.1.2.0_x64__abc\app\resources\codex.exe)", "S-me", 1, false},
      {3, 0, 1, "codex.exe", apps + R"(\OpenAI.Codex_27.0.0.0_x64__abc\app\Codex.exe)", "S-other", 1, false},
      {4, 0, 1, "codex.exe", apps + R"(\OpenAI.Codex_27.0.0.0_x64__abc\app\Codex.exe)", "S-me", 1, true},
      {5, 0, 1, "codex.exe", R"(C:\Elsewhere\OpenAI.Codex_9_x64__abc\Codex.exe)", "S-me", 1, false},
      {6, 0, 1, "x.exe", apps + R"(\OpenAI.Codex\x.exe)", "S-me", 1, false},
      {7, 0, 1, "x.exe", apps + "/OpenAI.Codex_28.0.0.0_x64__abc/x.exe", "S-me", 1, false},
  };
  auto got = runningPackagesForOwner(inv, "S-me", apps);
  // The location ends right after the full name, however deep the image lies. Version and family
  // stay empty and the registration flag false, so these records can't yield a verified Desktop.
  EXPECT_EQ(got, (std::vector<packageRecord>{
                     {"OpenAI.Codex", "", apps + R"(\OpenAI.Codex_26.1.2.0_x64__abc)", "OpenAI.Codex_26.1.2.0_x64__abc",
                      "", false},
                     {"OpenAI.Codex", "", apps + R"(\OpenAI.Codex_28.0.0.0_x64__abc)", "OpenAI.Codex_28.0.0.0_x64__abc",
                      "", false}}));
  // An unknown owner must match nobody, and a root that is not absolute gives nothing.
  EXPECT_TRUE(runningPackagesForOwner(inv, "", apps).empty());
  EXPECT_TRUE(runningPackagesForOwner(inv, "S-me", "WindowsApps").empty());
}

TEST(KnownImages, OnlyExecutablesAreAdded) {
  TempDir dir;
  safeio::testfs::WriteFile(dir / "Codex.exe", testutil::Console());
  safeio::testfs::WriteFile(dir / "notes.txt", std::string(100, 'x'));
  safeio::testfs::WriteFile(dir / "tiny.exe", "MZ");
  Host h;
  // The set is optional; it is created here so that the comparison below has something to
  // dereference.
  h.knownImages.emplace();
  // The text file is long enough at 100 bytes but lacks the "MZ" start, tiny.exe has the start but
  // only 2 of the 64 bytes needed, and missing.exe can't be opened.
  for (const char* f : {"Codex.exe", "notes.txt", "tiny.exe", "missing.exe"}) addKnown(h, dir / f);
  EXPECT_EQ(*h.knownImages, std::set<std::string>{normalizeImage(dir / "Codex.exe")});
}

}  // namespace
}  // namespace vq::platform
