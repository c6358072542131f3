// The GeoIP database: where it is found, how it loads, the country rules of
// both database kinds, and the Chinese names. Databases are written at test
// time by the test writer.
#include "utils/geoip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "support/log_capture.h"
#include "px/utils/paths.h"
#include "shell/fake_shell.h"
#include "support/mmdb_writer.h"
#include "support/temp_files.h"
#include "support/test_paths.h"

namespace pexora::utils {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::MmdbValue;
using test_support::MmdbWriter;

// Target of the loader's own log lines; the start-up line goes out under the shorter pexora_lib,
// so tests can tell them apart.
constexpr std::string_view kTarget = "pexora_lib::utils::geoip";

// The continent has a code too, so a reader that picked the wrong level would give NA instead of
// the country. The code is written as passed, without changing its case.
MmdbValue country_record(std::string iso) {
  return MmdbValue::map({
      {"continent", MmdbValue::map({{"code", MmdbValue::str("NA")}})},
      {"country", MmdbValue::map({{"geoname_id", MmdbValue::u32(6252001)},
                                  {"iso_code", MmdbValue::str(std::move(iso))},
                                  {"names", MmdbValue::map({{"en", MmdbValue::str("x")}})}})},
  });
}

// Two of the IPv4 networks have a text at country.iso_code and three do not, each failing in its
// own way. The codes are lower case so that the upper-casing shows. An IPv4 tree cannot hold the
// IPv6 network, hence the test on ip_version.
MmdbWriter geoip2_database(int ip_version = 6, int record_size = 28) {
  MmdbWriter w("GeoIP2-Country", ip_version, record_size);
  w.insert("8.8.8.0", 24, country_record("us"));
  w.insert("10.0.0.0", 8, country_record(" gb "));  // taken as it is
  w.insert("1.1.1.0", 24,
           MmdbValue::map(
               {{"registered_country", MmdbValue::map({{"iso_code", MmdbValue::str("AU")}})}}));
  w.insert("9.9.9.0", 24, MmdbValue::map({{"country", MmdbValue::str("CH")}}));
  w.insert("11.0.0.0", 8,
           MmdbValue::map({{"country", MmdbValue::map({{"iso_code", MmdbValue::u16(7)}})}}));
  if (ip_version == 6) w.insert("2001:db8::", 32, country_record("de"));
  return w;
}

// Built around one holder that starts without a database. The tests share the data directory, so
// the files are cleared both before and after a test.
class GeoIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ensure_test_paths();
    data_ = *px::app_data_dir();
    fs::create_directories(data_ / "mihomo");
    clear_files();
    fresh();
  }
  void TearDown() override { clear_files(); }
  // An empty holder that looks for the shipped resource where the program does.
  void fresh(GeoIp::ResourceLocator resource = bundled_geoip_resource) {
    // emplace destroys the old holder together with the database it held, so the next lookup has
    // to load again.
    geoip_.emplace(std::move(resource));
  }
  GeoIp& geoip() { return *geoip_; }
  void clear_files() {
    for (const fs::path& p :
         {data_ / "mihomo" / "geoip.metadb", data_ / "geoip.metadb", data_ / "geoip_app.metadb"}) {
      // remove_all also takes the directory that one start-up case creates under a database name.
      // The error_code form keeps a failed removal from throwing.
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  }
  // Written beside and renamed into place, as the program's files are.
  static void place(const MmdbWriter& writer, const fs::path& path) {
    // The temporary name is in the same directory, so the rename stays on one file system and
    // replaces an existing file in one step.
    writer.write(path.string() + ".tmp");
    fs::rename(path.string() + ".tmp", path);
  }
  static void place_bytes(const std::string& bytes, const fs::path& path) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path data_;
  std::optional<GeoIp> geoip_;
};

TEST_F(GeoIpTest, Geoip2CountryRecordsGiveTheIsoCodeOfCountry) {
  struct Case {
    const char* ip;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", "US"},
      {"10.20.30.40", " GB "},     // neither trimmed nor length-tested
      {"1.1.1.1", std::nullopt},   // no country key
      {"9.9.9.9", std::nullopt},   // country of the wrong shape
      {"11.1.1.1", std::nullopt},  // iso_code of the wrong type
      {"5.5.5.5", std::nullopt},   // no record
      {"2001:db8::1", "DE"},
      {"2001:db8::8.8.8.8", "DE"},  // an IPv4 tail in an IPv6 address
      {"2001:db9::1", std::nullopt},
  };
  // The record layouts of all three sizes read alike.
  for (const int record_size : {24, 28, 32}) {
    SCOPED_TRACE(record_size);
    // Without a new holder the database of the previous record size would go on answering.
    fresh();
    place(geoip2_database(6, record_size), data_ / "geoip_app.metadb");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ip);
      EXPECT_EQ(geoip().country_of(c.ip), c.code);
    }
  }
}

TEST_F(GeoIpTest, CountryCodeDatabasesReadListsTextsAndStructures) {
  MmdbWriter w("Meta-geoip0", 4, 24);
  const auto letters = [](std::vector<MmdbValue> v) { return MmdbValue::array(std::move(v)); };
  // The first text that gives a code wins: cn is trimmed and upper-cased, and hk does not matter.
  w.insert("1.0.0.0", 24, letters({MmdbValue::str(" cn "), MmdbValue::str("hk")}));
  w.insert("2.0.0.0", 24, MmdbValue::str("jp"));
  w.insert("3.0.0.0", 24, MmdbValue::map({{"country_code", MmdbValue::str("de")}}));
  // Numbers are read as character codes: 67 is C and 78 is N, which makes CN.
  w.insert("4.0.0.0", 24, letters({MmdbValue::u16(67), MmdbValue::u16(78)}));
  // 300 does not fit in a byte, so it is no letter and the whole list gives nothing.
  w.insert("5.0.0.0", 24, letters({MmdbValue::u16(67), MmdbValue::u16(300)}));
  // Three letters and one letter both fail; a code needs exactly two.
  w.insert("6.0.0.0", 24, letters({MmdbValue::str("usa"), MmdbValue::str("x")}));
  w.insert("7.0.0.0", 24,
           MmdbValue::map({{"country", MmdbValue::map({{"code", MmdbValue::str("fr")}})}}));
  // Both keys are present: code is used, and the unusable country does no harm.
  w.insert("8.0.0.0", 24,
           MmdbValue::map({{"code", MmdbValue::str("it")}, {"country", MmdbValue::str("xyz")}}));
  w.insert("11.0.0.0", 24, letters({MmdbValue::i32(-1), MmdbValue::u16(78)}));
  // A blank text is passed over and the search goes into the nested list, which gives NL.
  w.insert("12.0.0.0", 24, letters({MmdbValue::str(" "), letters({MmdbValue::str("nl")})}));
  // These bytes are an ideographic space before the letters and a no-break space after them, in
  // UTF-8. Both are trimmed, so more than ASCII blanks count as space.
  w.insert("13.0.0.0", 24, MmdbValue::str("\xE3\x80\x80sg\xC2\xA0"));
  w.insert("14.0.0.0", 24, MmdbValue::boolean_value(true));
  w.insert("15.0.0.0", 24, letters({MmdbValue::u16(48), MmdbValue::u16(78)}));  // '0' is no letter
  place(w, data_ / "geoip_app.metadb");

  struct Case {
    const char* ip;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"1.0.0.1", "CN"},
      {"2.0.0.1", "JP"},
      {"3.0.0.1", "DE"},
      {"4.0.0.1", "CN"},
      {"5.0.0.1", std::nullopt},
      {"6.0.0.1", std::nullopt},
      {"7.0.0.1", "FR"},
      {"8.0.0.1", "IT"},
      {"11.0.0.1", std::nullopt},
      {"12.0.0.1", "NL"},
      {"13.0.0.1", "SG"},
      {"14.0.0.1", std::nullopt},
      {"15.0.0.1", std::nullopt},
      {"16.0.0.1", std::nullopt},
      {"2001:db8::1", std::nullopt},  // IPv6 in an IPv4-only database
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(geoip().country_of(c.ip), c.code);
  }
}

TEST_F(GeoIpTest, DatabaseTypeDecidesHowRecordsAreRead) {
  struct Case {
    const char* type;
    const char* ip;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"sing-geoip", "2.0.0.1", "US"},
      {"sing-geoip", "3.0.0.1", std::nullopt},   // "USA": three bytes, never shortened
      {"meta-geoip0", "2.0.0.1", std::nullopt},  // the type is compared exactly
      {"GeoLite2-City", "4.0.0.1", "NO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.ip);
    MmdbWriter w(c.type, 4, 24);
    w.insert("2.0.0.0", 24, MmdbValue::str("us"));
    w.insert("3.0.0.0", 24, MmdbValue::str("USA"));
    w.insert("4.0.0.0", 24, country_record("no"));
    fresh();
    place(w, data_ / "geoip_app.metadb");
    EXPECT_EQ(geoip().country_of(c.ip), c.code);
  }
}

TEST_F(GeoIpTest, TextsThatAreNotAddressesGiveNothingAndLoadNothing) {
  // A good database is in place, so an empty result below comes from the text being refused.
  place(geoip2_database(), data_ / "geoip_app.metadb");
  LogCapture logs;
  for (const char* text : {"localhost", "8.8.8.8:53", "[2001:db8::1]", "2001:db8::1%eth0",
                           "08.8.8.8", "8.8.8", " 8.8.8.8", "8.8.8.8\n", "256.1.1.1", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(geoip().country_of(text), std::nullopt);
  }
  // The length is given by hand: seven characters, a NUL and an x make nine. A parser that stopped
  // at the NUL would see a valid address.
  EXPECT_EQ(geoip().country_of(std::string_view("8.8.8.8\0x", 9)), std::nullopt);
  // Not even the lazy-load line was logged, so the texts were refused before the loader ran. The
  // same holder then loads for a real address.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(geoip().country_of("8.8.8.8"), "US");
}

TEST_F(GeoIpTest, StartupTaskLogsEachOutcome) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> prepare;
    // true means loaded, false means no file was found, and an unexpected text means a file was
    // found but could not be used.
    std::expected<bool, std::string> result;  // the loader's, with only the prefix of a failure
    std::string level;
    std::string line;  // the start-up line, or its beginning for failures
  };
  const std::vector<Case> cases = {
      {"no file", [](const fs::path&) {}, false, "ERROR", "GeoIP database missing"},
      {"a database", [](const fs::path& d) { place(geoip2_database(), d / "geoip_app.metadb"); },
       true, "INFO", "GeoIP database initialized"},
      {"not a database",
       [](const fs::path& d) { place_bytes(std::string(4096, 'x'), d / "geoip_app.metadb"); },
       std::unexpected(std::string("Failed to open GeoIP database: ")), "ERROR",
       "Failed to initialize GeoIP database: Failed to open GeoIP database: "},
      {"an empty file", [](const fs::path& d) { place_bytes("", d / "geoip_app.metadb"); },
       std::unexpected(std::string("Failed to open GeoIP database: ")), "ERROR",
       "Failed to initialize GeoIP database: Failed to open GeoIP database: "},
      {"a database cut short",
       [](const fs::path& d) {
         // This format keeps its metadata at the end of the file, so losing the last 120 bytes
         // damages what a reader needs first.
         const std::string full = geoip2_database().bytes();
         place_bytes(full.substr(0, full.size() - 120), d / "geoip_app.metadb");
       },
       std::unexpected(std::string("Failed to open GeoIP database: ")), "ERROR",
       "Failed to initialize GeoIP database: Failed to open GeoIP database: "},
      {"a directory where the file should be",
       [](const fs::path& d) { fs::create_directory(d / "geoip_app.metadb"); },
       std::unexpected(std::string("Failed to read GeoIP database: ")), "ERROR",
       "Failed to initialize GeoIP database: Failed to read GeoIP database: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_files();
    fresh();
    c.prepare(data_);
    {
      const auto loaded = geoip().load();
      if (c.result) {
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(*loaded, *c.result);
      } else {
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().starts_with(c.result.error())) << loaded.error();
        EXPECT_GT(loaded.error().size(), c.result.error().size()) << "the reason is missing";
      }
    }
    // A second holder, so that init finds no database held from the pass above. The capture starts
    // after that pass, so the loaded line checked below must come from init.
    fresh();
    LogCapture logs;
    geoip().init();
    std::vector<test_support::LogRecord> startup;
    for (const auto& r : logs.records()) {
      if (r.target == "pexora_lib") startup.push_back(r);
    }
    ASSERT_EQ(startup.size(), 1u);
    EXPECT_EQ(startup[0].level, c.level);
    if (c.result) {
      EXPECT_EQ(startup[0].message, c.line);
    } else {
      EXPECT_TRUE(startup[0].message.starts_with(c.line)) << startup[0].message;
    }
    if (c.result && *c.result) {
      EXPECT_TRUE(logs.contains("[GeoIP] Loaded database from " +
                                (data_ / "geoip_app.metadb").string() + ", type: GeoIP2-Country"));
    }
  }
}

TEST_F(GeoIpTest, CandidatesAreTriedInOrder) {
  // The files differ in their type alone, and the loader logs the type, which tells the test which
  // file was taken.
  const auto typed = [](const char* type) {
    MmdbWriter w(type, 4, 24);
    w.insert("2.0.0.0", 24, MmdbValue::str("us"));
    return w;
  };
  const fs::path resource_dir = test_support::make_temp_dir("geoip-resources");
  const fs::path resource = resource_dir / "geoip.metadb";
  fresh([resource] { return resource; });

  place(typed("app-copy"), data_ / "geoip_app.metadb");
  place(typed("prepared"), data_ / "geoip.metadb");
  place(typed("core-dir"), data_ / "mihomo" / "geoip.metadb");
  place(typed("resource"), resource);

  // The resource counts only once the application handle is stored.
  if (!app::app_handle()) {
    // The handle is shared by the whole program and another test may have set it already, so this
    // part runs only while it is unset.
    const auto before = geoip().candidates();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0], data_ / "mihomo" / "geoip.metadb");
  }
  app::set_app_handle(std::make_shared<shell::FakeShell>());
  EXPECT_EQ(geoip().candidates(),
            (std::vector<fs::path>{resource, data_ / "mihomo" / "geoip.metadb",
                                   data_ / "geoip.metadb", data_ / "geoip_app.metadb"}));

  // Each step after the first removes the file that won the step before, so the next in order must
  // be loaded; the first path is empty and removes nothing.
  for (const auto& [remove, type] : std::vector<std::pair<fs::path, std::string>>{
           {fs::path(), "resource"},
           {resource, "core-dir"},
           {data_ / "mihomo" / "geoip.metadb", "prepared"},
           {data_ / "geoip.metadb", "app-copy"}}) {
    SCOPED_TRACE(type);
    if (!remove.empty()) fs::remove(remove);
    LogCapture logs;
    // load reads again although this holder may already have a database, so one holder serves all
    // four steps.
    ASSERT_EQ(geoip().load(), true);
    EXPECT_TRUE(logs.any_contains(", type: " + type)) << "expected " << type;
  }
  fs::remove_all(resource_dir);
}

TEST_F(GeoIpTest, LookupLoadsLazilyUntilADatabaseIsHeld) {
  {
    LogCapture logs;
    EXPECT_EQ(geoip().country_of("8.8.8.8"), std::nullopt);
    EXPECT_EQ(logs.messages(kTarget),
              (std::vector<std::string>{"[GeoIP] Lazy loading database for IP lookup",
                                        "[GeoIP] Database not found during lazy load"}));
  }
  {
    // The failed first lookup does not stop a second try: a file that appears later is picked up,
    // here an unusable one.
    place_bytes("not a database", data_ / "geoip.metadb");
    LogCapture logs;
    EXPECT_EQ(geoip().country_of("8.8.8.8"), std::nullopt);
    const auto lines = logs.messages(kTarget);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        lines[1].starts_with("[GeoIP] Failed to load database: Failed to open GeoIP "
                             "database: "))
        << lines[1];
  }
  {
    // The start preparation has copied the shipped file into place.
    place(geoip2_database(), data_ / "geoip.metadb");
    LogCapture logs;
    // The unusable file did not end the tries either. A lookup that loads logs three lines; the
    // one in the middle is not compared here.
    EXPECT_EQ(geoip().country_of("8.8.8.8"), "US");
    const auto lines = logs.messages(kTarget);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[GeoIP] Lazy loading database for IP lookup");
    EXPECT_EQ(lines[2], "[GeoIP] Database loaded successfully");
  }
  {
    LogCapture logs;
    EXPECT_EQ(geoip().country_of("2001:db8::1"), "DE");
    EXPECT_TRUE(logs.records().empty());  // held now: no further load
  }
}

// The GeoLite2 country database the set-up installs, where the program keeps
// its own copy; and the layout of the other npm package (a bare
// "country_code" under a type of its own), which is not one we read.
TEST_F(GeoIpTest, RealCountryDatabaseGivesTheCountriesOfRealAddresses) {
  // copy_file throws if the target exists, so this relies on SetUp having cleared it.
  fs::copy_file(PX_GEOLITE2_COUNTRY, data_ / "geoip_app.metadb");
  // The last two addresses belong to a documentation range and to loopback, which have no country.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"8.8.8.8", "US"},           {"114.114.114.114", "CN"}, {"81.2.69.142", "GB"},
      {"202.12.27.33", "JP"},      {"193.0.14.129", "NL"},    {"2001:4860:4860::8888", "US"},
      {"203.0.113.1", std::nullopt}, {"127.0.0.1", std::nullopt},
  };
  for (const auto& [ip, code] : cases) EXPECT_EQ(geoip().country_of(ip), code) << ip;

  fresh();
  fs::remove(data_ / "geoip_app.metadb");
  MmdbWriter other("country ipvAll", 6, 24);
  // A record of this shape gives DE in the country-code test above; under this type the same key
  // gives nothing.
  other.insert("8.8.8.0", 24, MmdbValue::map({{"country_code", MmdbValue::str("US")}}));
  place(other, data_ / "geoip_app.metadb");
  EXPECT_EQ(geoip().country_of("8.8.8.8"), std::nullopt);
}

TEST_F(GeoIpTest, FailedReloadKeepsTheDatabaseInUse) {
  place(geoip2_database(), data_ / "geoip_app.metadb");
  ASSERT_EQ(geoip().load(), true);
  // Overwrites the file in place instead of renaming, so a holder still reading from disk would
  // see the garbage.
  place_bytes("garbage", data_ / "geoip_app.metadb");
  EXPECT_FALSE(geoip().load().has_value());
  EXPECT_EQ(geoip().country_of("8.8.8.8"), "US");
  // Whatever becomes of the file afterwards, the held copy is unaffected.
  fs::remove(data_ / "geoip_app.metadb");
  EXPECT_EQ(geoip().country_of("2001:db8::1"), "DE");
}

TEST_F(GeoIpTest, LookupsRunWhileTheDatabaseIsReplaced) {
  place(geoip2_database(), data_ / "geoip_app.metadb");
  // Loaded before the readers start, so none of them meets an empty holder and US is the one right
  // answer throughout.
  ASSERT_EQ(geoip().load(), true);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (geoip().country_of("8.8.8.8") != "US") ++wrong;
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(geoip().load(), true);
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Needs no fixture, since no database is involved. Codes are matched without regard to case, and
// an unknown text comes back upper-cased whatever its length, the empty one included.
TEST(CountryNameTest, KnownCodesGetTheirNameOthersTheCodeUpperCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jp", "日本"}, {"CN", "中国"}, {"Ar", "阿根廷"}, {"id", "印度尼西亚"},
      {"XX", "XX"},   {"usa", "USA"}, {"", ""},         {"zz", "ZZ"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(country_name_zh(code), name) << code;
}

}  // namespace
}  // namespace pexora::utils
