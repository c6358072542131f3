// The gateway client: the shared key, the envelope, the site configuration
// record, and the two requests against the stand-in gateway over HTTPS under
// a test CA. Also the px_seal tool.
#include "px/api/gateway/client.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "px/utils/base64.h"
#include "px/utils/crypto.h"
#include "support/child_process.h"
#include "support/log_lines.h"
#include "support/peer_server.h"
#include "support/temp_files.h"

namespace px::api::gateway {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// The fixture captures log lines for this target only, so it has to equal the target the client
// logs under. With any other name warnings() would come back empty and the checks on warning texts
// would fail.
constexpr std::string_view kLogTarget = "px_api::gateway::client";
constexpr char kGatewayId[] = "8c1f6a52-3d0e-4b7a-9f21-6e5d4c3b2a10";
// Base64 of 32 bytes: the gateway key as the build supplies it.
constexpr char kKeyText[] = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";

using pexora::test_support::ChildOptions;
using pexora::test_support::ChildProcess;
using pexora::test_support::Finished;
using pexora::test_support::make_temp_dir;
using pexora::test_support::read_text;
using pexora::test_support::run_to_end;

// The stream is a temporary, so it is flushed and closed when the statement ends. The file is
// complete before the next request is sent. Truncation makes every call replace the old content,
// and binary mode keeps line ends as given.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Built with a null HTTP client, so it serves only the functions that need the cipher:
// gateway_encrypt and gateway_decrypt. Nothing in the tests that use it sends a request.
GatewayClient offline_client(std::string_view key = kKeyText) {
  auto client = new_gateway_client("https://gw.test", kGatewayId, key, nullptr);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// ---- The shared key ----

TEST(CheckCryptoKey, ChoosesDecodedOrTextBytesByLength) {
  // Encoding moves both keys away from the accepted text lengths: 16 bytes become 24 characters
  // and 32 bytes become 44. Only the decoded form can then be the key, which is what the first two
  // cases rely on.
  const std::string sixteen = "0123456789abcdef";
  const std::string thirty_two(32, '\x7f');
  const struct {
    const char* name;
    std::string text;
    GatewayCipher::Kind kind;
    std::string key;
  } cases[] = {
      // 24 Base64 characters for 16 bytes: the decoded bytes.
      {"base64 of 16", px::base64_encode(sixteen), GatewayCipher::Kind::Aes128Gcm, sixteen},
      {"base64 of 32", px::base64_encode(thirty_two), GatewayCipher::Kind::Aes256Gcm, thirty_two},
      // Valid Base64, but of 12 bytes: the text's own 16 bytes.
      {"16 chars that are base64", "abcdefghijklmnop", GatewayCipher::Kind::Aes128Gcm,
       "abcdefghijklmnop"},
      {"16 chars not base64", "0123456789abcd!?", GatewayCipher::Kind::Aes128Gcm,
       "0123456789abcd!?"},
      // Valid Base64 of 24 bytes: the text's own 32 bytes.
      {"32 chars that are base64", std::string(32, 'A'), GatewayCipher::Kind::Aes256Gcm,
       std::string(32, 'A')},
  };
  // The kind and the bytes are checked separately because the length alone decides the kind. In
  // the last case 32 letters decode to 24 bytes, an AES-192 length. That size is not taken, so the
  // text itself becomes a 32-byte key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cipher = check_crypto_key(c.text);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(cipher->kind(), c.kind);
    EXPECT_EQ(cipher->key_bytes(), c.key);
  }
}

TEST(CheckCryptoKey, RefusesOtherLengths) {
  // Each text misses 16 and 32 in both of its forms. 15 and 33 characters lie one off the accepted
  // lengths. The Base64 of 15 bytes is 20 characters long, so neither the 20 nor the decoded 15
  // fits.
  for (std::string text : {std::string("not-base64-20-chars!"), std::string(), std::string(15, 'x'),
                           std::string(33, 'x'), px::base64_encode(std::string(15, 'k'))}) {
    SCOPED_TRACE(text);
    auto cipher = check_crypto_key(text);
    ASSERT_FALSE(cipher.has_value());
    EXPECT_EQ(cipher.error().code(), px::ErrorCode::E5001);
    EXPECT_EQ(cipher.error().text(), "crypto_key must be 16 or 32 bytes");
  }
  // The key is checked while the client is being built, with the same error text passed through. A
  // client with an unusable key therefore does not come into being, and encryption need not check
  // the length again.
  auto client = new_gateway_client("https://gw.test", kGatewayId, "short", nullptr);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().text(), "crypto_key must be 16 or 32 bytes");
}

TEST(NewGatewayClient, RemovesEveryTrailingSlash) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"https://gw.test", "https://gw.test"},
      {"https://gw.test/", "https://gw.test"},
      {"https://gw.test//", "https://gw.test"},
      {"https://gw.test/base///", "https://gw.test/base"},
      {"///", ""},
  };
  for (const auto& c : cases) {
    // Slashes are cut only from the end of the base URL, down to an empty string for "///". The
    // identifier keeps its slash and its blanks, as it is stored without trimming or escaping.
    auto client = new_gateway_client(c.given, "id/kept as is", kKeyText, nullptr);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->base_url(), c.kept) << c.given;
    EXPECT_EQ(client->gateway_id(), "id/kept as is");
  }
}

// ---- The envelope ----

TEST(Envelope, IsNonceCiphertextTagInBase64) {
  // One key of each accepted size: the Base64 text gives 32 bytes, and the 16-character text is
  // used as it stands, since it would decode to only 12. The envelope layout must be the same for
  // both.
  for (std::string key : {std::string(kKeyText), std::string("0123456789abcdef")}) {
    SCOPED_TRACE(key);
    const GatewayClient client = offline_client(key);
    const std::string plain = "api/v1/guest/comm/config";
    auto envelope = gateway_encrypt(client, plain);
    ASSERT_TRUE(envelope.has_value());

    // Opened by hand with the layout, independent of gateway_decrypt.
    auto bytes = px::base64_decode(*envelope);
    ASSERT_TRUE(bytes.has_value());
    // GCM adds no padding, so the ciphertext is as long as the plaintext. Here the 24-character
    // path gives 12 + 24 + 16 = 52 bytes.
    ASSERT_EQ(bytes->size(), 12 + plain.size() + 16);
    // These are the version and variant marks of a random UUID: the high half of byte 6 is 4 and
    // the top two bits of byte 8 are 10. The nonce is thus shaped like the first 12 bytes of such
    // a UUID, with 6 of its 96 bits fixed and 90 left to vary.
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[6]) & 0xf0, 0x40);
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[8]) & 0xc0, 0x80);
    auto opened = px::crypto::aes_gcm_open(client.cipher().key_bytes(), bytes->substr(0, 12),
                                           bytes->substr(12));
    // A failed opening yields "?", which differs from the plaintext. It then shows up as an
    // ordinary mismatch instead of an access to a missing value.
    EXPECT_EQ(opened.value_or("?"), plain);
    EXPECT_EQ(gateway_decrypt(client, *envelope).value_or("?"), plain);
  }
}

TEST(Envelope, OpensWhatAPeerSealedWithAFixedNonce) {
  const GatewayClient client = offline_client();
  // Twelve bytes that carry the same marks as the client's own nonces: 0x47 at index 6 and 0x89 at
  // index 8. The seal call returns ciphertext and tag together, so putting the nonce in front
  // completes the envelope.
  const std::string nonce = "\x01\x02\x03\x04\x05\x06\x47\x08\x89\x0a\x0b\x0c";
  auto sealed = px::crypto::aes_gcm_seal(client.cipher().key_bytes(), nonce, "{\"data\":{}}");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(gateway_decrypt(client, px::base64_encode(nonce + *sealed)).value_or("?"),
            "{\"data\":{}}");
}

TEST(Envelope, EmptyPlaintextIs40CharactersAndNoncesAreFresh) {
  const GatewayClient client = offline_client();
  auto a = gateway_encrypt(client, "");
  auto b = gateway_encrypt(client, "");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // An empty plaintext still costs 12 nonce bytes and 16 tag bytes. These 28 bytes take ten Base64
  // groups of four characters, hence 40. The push test below finds the same number as the body
  // length of a request without a body.
  EXPECT_EQ(a->size(), 40u);
  // Equal plaintexts must give different envelopes, as GCM loses its protection when a nonce is
  // used twice under one key.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(gateway_decrypt(client, *a).value_or("?"), "");
  // The explicit length is needed because the first byte is zero; without it the string would be
  // built empty. The round trip shows that plaintexts are treated as bytes and not as text.
  const std::string binary("\x00\x1f\x8b\xff", 4);
  EXPECT_EQ(gateway_decrypt(client, gateway_encrypt(client, binary).value()).value_or("?"), binary);
}

TEST(Envelope, DecryptFailuresSayWhatIsWrong) {
  const GatewayClient client = offline_client();
  // A 16-byte key, so it differs from the client's key in size as well as in content. Both
  // envelopes are well formed, and only the decryption step can tell them apart.
  const GatewayClient other = offline_client("fedcba9876543210");
  const std::string good = gateway_encrypt(client, "hello").value();
  std::string tampered = *px::base64_decode(good);
  // The last byte belongs to the tag, so flipping one bit leaves the nonce and the ciphertext
  // intact and still makes authentication fail.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  // The cases follow the order of the checks: Base64 first, then the length, then decryption.
  // Decoding is strict: "hello" seals to 33 bytes or 44 characters, and removing one character or
  // adding a line break is refused. Only fewer than 12 bytes count as too short. From 12 to 27
  // bytes a nonce can be cut off but no full tag remains, which is reported as a decryption
  // failure.
  const struct {
    const char* name;
    std::string envelope;
    const char* prefix;
  } cases[] = {
      {"html", "<html><body>502</body></html>", "invalid base64: "},
      {"padding left off", good.substr(0, good.size() - 1), "invalid base64: "},
      {"line break", good.substr(0, 8) + "\n" + good.substr(8), "invalid base64: "},
      {"11 bytes", px::base64_encode(std::string(11, 'x')), "invalid encrypted data: too short"},
      {"empty", "", "invalid encrypted data: too short"},
      {"12 bytes", px::base64_encode(std::string(12, 'x')), "decrypt failed: "},
      {"20 bytes", px::base64_encode(std::string(20, 'x')), "decrypt failed: "},
      {"27 bytes", px::base64_encode(std::string(27, 'x')), "decrypt failed: "},
      {"tampered tag", px::base64_encode(tampered), "decrypt failed: "},
      {"other key", gateway_encrypt(other, "hello").value(), "decrypt failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = gateway_decrypt(client, c.envelope);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().code(), px::ErrorCode::E5001);
    EXPECT_THAT(plain.error().text(), StartsWith(c.prefix));
    // A prefix ending in a colon and a blank announces a cause from a lower layer, so more text
    // must follow. The "too short" message is complete in itself and is exempt.
    if (std::string_view(c.prefix).ends_with(": ")) {
      EXPECT_GT(plain.error().text().size(), std::strlen(c.prefix)) << "the cause is missing";
    }
  }
}

TEST(StatusText, NamesTheStandardPhrase) {
  EXPECT_EQ(gateway_status_text(200), "200 OK");
  EXPECT_EQ(gateway_status_text(502), "502 Bad Gateway");
  // A code without a standard phrase keeps its number and gets a fixed placeholder, so log lines
  // and errors still show what the gateway answered.
  EXPECT_EQ(gateway_status_text(599), "599 <unknown status code>");
}

// ---- The site configuration record ----

TEST(GatewaySiteConfigRecord, ReadsDefaultsAliasesAndBlocks) {
  // Blanks and line ends around the document are accepted, whereas other content after it is
  // refused in the next test. An empty object must equal a default-constructed record, so the
  // defaults of the struct and of the reader have to stay the same.
  auto empty = read_gateway_site_config(std::string_view("  {}\n"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, GatewaySiteConfig{});
  EXPECT_EQ(empty->api_path, "api/v1");

  // Both the block and its inner field are given by their camel-case names here. A block that is
  // present but incomplete still gets defaults for the rest: show_gift_card stays true although
  // only its neighbour was set.
  auto ui = read_gateway_site_config(std::string_view(R"({"uiControl":{"showSupport":false}})"));
  ASSERT_TRUE(ui.has_value()) << ui.error();
  ASSERT_TRUE(ui->ui_control.has_value());
  EXPECT_FALSE(ui->ui_control->show_support);
  EXPECT_TRUE(ui->ui_control->show_gift_card);

  // The switches of this block default to false, unlike those of ui_control. A domain entry
  // without ip_domain is valid and reads as an empty string.
  auto block = read_gateway_site_config(
      std::string_view(R"({"cust_domain":{"domains":[{"domain":"https://api.example"}]}})"));
  ASSERT_TRUE(block.has_value()) << block.error();
  ASSERT_TRUE(block->cust_domain.has_value());
  EXPECT_FALSE(block->cust_domain->status);
  EXPECT_FALSE(block->cust_domain->open_not_safe);
  ASSERT_EQ(block->cust_domain->domains.size(), 1u);
  EXPECT_EQ(block->cust_domain->domains[0].domain, "https://api.example");
  EXPECT_EQ(block->cust_domain->domains[0].ip_domain, "");

  // For an optional block, null and absence mean the same. A key the record does not know is
  // skipped, so a gateway may add fields without breaking the reader.
  for (const char* doc : {R"({"cust_domain":null})", R"({"other":1})"}) {
    auto none = read_gateway_site_config(std::string_view(doc));
    ASSERT_TRUE(none.has_value()) << doc;
    EXPECT_FALSE(none->cust_domain.has_value()) << doc;
  }

  auto full = read_gateway_site_config(std::string_view(
      R"({"api_path":"/api/v2/","download":"https://dl.example","notes":null,"crisp_id":"c1",)"
      R"("invite_code":"INV","version":{"windows":"1.2.3"},"ui_control":null,)"
      R"("unknown":{"nested":[1,{"x":2}]}})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  // The path is kept exactly as given, slashes included. The reader does not normalise it, so
  // whoever joins it to a URL has to deal with them.
  EXPECT_EQ(full->api_path, "/api/v2/");
  EXPECT_EQ(full->download, "https://dl.example");
  EXPECT_FALSE(full->notes.has_value());
  EXPECT_EQ(full->crisp_id, "c1");
  EXPECT_EQ(full->invite_code, "INV");
  ASSERT_TRUE(full->version.has_value());
  EXPECT_EQ(full->version->windows, "1.2.3");
  EXPECT_FALSE(full->ui_control.has_value());
}

TEST(GatewaySiteConfigRecord, RefusesDuplicatesWrongTypesAndTrailingContent) {
  // A field and its alias count as one field, and the message uses the main name whichever
  // spelling came second: ui_control for the block, but showSupport inside it. A default covers
  // only a missing field: api_path refuses null, although notes accepts it. The last two cases pin
  // just the position, since the rest of the text depends on where reading stopped.
  const struct {
    const char* doc;
    const char* message;
  } cases[] = {
      {R"({"ui_control":{},"uiControl":{}})", "duplicate field `ui_control`"},
      {R"({"ui_control":{"showSupport":true,"show_support":false}})",
       "duplicate field `showSupport`"},
      {R"({"api_path":"a","api_path":"b"})", "duplicate field `api_path`"},
      {R"({"api_path":null})", "invalid type: null"},
      {R"({"notes":5})", "invalid type: integer `5`"},
      {R"({"cust_domain":{"status":1}})", "invalid type"},
      {R"({"cust_domain":{"domains":null}})", "invalid type"},
      {R"([])", "invalid type"},
      {R"({} x)", "at line 1 column"},
      {R"({"api_path":)", "at line 1 column"},
  };
  for (const auto& c : cases) {
    auto read = read_gateway_site_config(std::string_view(c.doc));
    ASSERT_FALSE(read.has_value()) << c.doc;
    EXPECT_THAT(read.error(), HasSubstr(c.message)) << c.doc;
  }
}

// ---- Against the stand-in gateway ----

// Runs the stand-in and waits for its "listening" line.
std::unique_ptr<ChildProcess> start_gateway(const std::vector<std::string>& args, int& port) {
  // The program comes first in argv, and its path is supplied by the build. The caller's options
  // follow unchanged.
  std::vector<std::string> argv = {PX_STANDIN_GATEWAY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The output has to be captured because the port is read from it.
  auto child = std::make_unique<ChildProcess>(
      ChildOptions{.argv = std::move(argv), .out = ChildOptions::Output::Capture});
  port = pexora::test_support::wait_for_port_line(*child, "listening https://127.0.0.1:");
  return child;
}

// One gateway process serves the whole suite. Tests steer it through knobs.json and read what it
// received from requests.jsonl, both in the state directory, so its behaviour changes without a
// restart. The process, directories and port are static and shared, while the log capture belongs
// to the single test. SetUp resets the shared files, which keeps tests independent of their order.
class GatewayStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir("gateway-standin"));
    // The script fills the tls directory with the server certificate and key, which the gateway
    // loads, and with ca.pem, which the HTTP clients of the tests are told to accept. If it fails,
    // the assertion leaves this function early and port_ remains 0.
    const auto made = run_to_end({.argv = {"bash", PX_MAKE_TEST_CA, (*dir_ / "tls").string()}});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    state_ = new fs::path(*dir_ / "state");
    fs::create_directories(*state_);
    // release() hands the process to the static raw pointer, and TearDownTestSuite deletes it.
    // start_gateway also sets port_, which base() needs from then on.
    gateway_ = start_gateway({"--cert", (*dir_ / "tls/server.pem").string(), "--key",
                              (*dir_ / "tls/server.key").string(), "--gateway-id", kGatewayId,
                              "--crypto-key", kKeyText, "--state-dir", state_->string()},
                             port_)
                   .release();
  }
  static void TearDownTestSuite() {
    // The process object goes first, before the directories with its certificates and state are
    // removed. The error_code form keeps a failed removal from throwing, and dir_ is deleted last
    // because the removal still reads it.
    delete gateway_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete state_;
    delete dir_;
  }

  void SetUp() override {
    // The port is 0 until the gateway has started, so a failed suite setup is reported here and
    // not as a row of connection errors.
    ASSERT_GT(port_, 0);
    // The knobs of the previous test would otherwise still apply, as the gateway process lives on.
    set_knobs(Json::object());
    // Removing a file that does not exist is no error, which matters for the first test.
    // Afterwards the request counts in the tests start from nothing.
    fs::remove(*state_ / "requests.jsonl");
    log_ = pexora::test_support::capture_log_lines(std::string(kLogTarget));
  }
  void TearDown() override { px::log::replace({}); }

  static std::string base() { return "https://127.0.0.1:" + std::to_string(port_); }

  // The default limit only ends a request that hangs.
  static std::shared_ptr<const px::http::Client> http(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    px::http::ClientOptions options;
    options.request_timeout = timeout;
    options.extra_ca_file = *dir_ / "tls/ca.pem";
    options.user_agent = "Pexora/1.0";
    return std::make_shared<const px::http::Client>(std::move(options));
  }

  // An empty base URL stands for the running gateway, whose port is known only at run time. The
  // other defaults match the options the gateway was started with, so a test names just the part
  // it wants to be different.
  static GatewayClient client(std::string_view base_url = {}, std::string_view key = kKeyText,
                              std::string_view id = kGatewayId) {
    auto made =
        new_gateway_client(base_url.empty() ? base() : std::string(base_url), id, key, http());
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  // The file is replaced as a whole, so knobs from an earlier call in the same test do not add up
  // with the new ones.
  static void set_knobs(const Json& knobs) { write_text(*state_ / "knobs.json", knobs.dump()); }

  // Each line of the file is one JSON document, so it is read line by line and not parsed as a
  // single value.
  static std::vector<Json> requests() {
    std::vector<Json> out;
    std::istringstream lines(read_text(*state_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      // The level and its blank take five characters and are cut off, so "WARN [Gateway] push"
      // comes back as "[Gateway] push" and tests compare the message alone.
      if (line.starts_with("WARN ")) out.push_back(line.substr(5));
    }
    return out;
  }

  static inline fs::path* dir_ = nullptr;
  static inline fs::path* state_ = nullptr;
  static inline ChildProcess* gateway_ = nullptr;
  static inline int port_ = 0;
  std::shared_ptr<pexora::test_support::LineCaptureSink> log_;
};

TEST_F(GatewayStandin, GetPushWithoutBodySendsTheEmptyEnvelope) {
  // Two trailing slashes on the base and three leading ones on the path.
  const GatewayClient gw = client(base() + "//");
  // The headers are empty and the body argument is left out. The recorded path below has no
  // leading slash, so the three given here are dropped before the path is sealed.
  auto answer = gateway_push(gw, "GET", {}, "///api/v1/guest/comm/config");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->status, 200);
  const Json doc = Json::parse(answer->body);
  EXPECT_EQ(doc["data"]["app_description"], "Stand-in panel");
  EXPECT_TRUE(warnings().empty());

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], std::string("/client/") + kGatewayId + "/api/push");
  EXPECT_EQ(seen[0]["path"], "api/v1/guest/comm/config");
  EXPECT_EQ(seen[0]["body"], "");
  // A missing body is still sent, even with GET, as the envelope of an empty string. After opening
  // it the gateway sees an empty body.
  EXPECT_EQ(seen[0]["body_len"], 40);
}

TEST_F(GatewayStandin, PushCarriesPathBodyAndTheCallersHeaders) {
  const GatewayClient gw = client();
  // The x-path entry is in lower case on purpose: the client has to replace it whatever its case,
  // or the gateway would receive the caller's value in place of the sealed path. The other two
  // headers must pass through unchanged.
  px::http::Headers headers = {{"Authorization", "token-abc"},
                               {"x-path", "stale value"},
                               {"Content-Type", "application/json"}};
  auto first = gateway_push(gw, "POST", headers, "api/v1/passport/auth/login",
                            std::string_view(R"({"email":"a@b.c"})"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->status, 404);  // not in the stand-in's table: the panel's own answer
  EXPECT_EQ(first->body, R"({"message":"Not Found"})");
  // This differs from the first push only by the leading slash, and both must be recorded with the
  // same path.
  auto second = gateway_push(gw, "POST", headers, "/api/v1/passport/auth/login",
                             std::string_view(R"({"email":"a@b.c"})"));
  ASSERT_TRUE(second.has_value());

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "api/v1/passport/auth/login");
    EXPECT_EQ(r["body"], R"({"email":"a@b.c"})");
    EXPECT_EQ(r["headers"]["authorization"], "token-abc");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_NE(r["headers"]["x-path"], "stale value");
  }
  // Every envelope has its own nonce.
  EXPECT_NE(seen[0]["headers"]["x-path"], seen[1]["headers"]["x-path"]);
  // The answer headers are the gateway's.
  bool found = false;
  // The name is compared with exact case, so this also shows that answer headers keep the spelling
  // the gateway used.
  for (const auto& [name, value] : first->headers) {
    found = found || (name == "X-Standin-Upstream-Status" && value == "404");
  }
  EXPECT_TRUE(found);
}

TEST_F(GatewayStandin, PushAnswersThatStillCount) {
  const std::string path = "api/v1/guest/comm/config";
  const std::string big(5000, 'z');
  // The route key is the panel path without a leading slash. With the gzip knob the plaintext is
  // compressed before it is sealed, so the client has to decipher first and unpack afterwards.
  set_knobs({{"routes", {{path, {{"status", 200}, {"body", big}}}}}, {"push", {{"gzip", true}}}});
  auto gz = gateway_push(client(), "GET", {}, path);
  ASSERT_TRUE(gz.has_value()) << gz.error().display();
  EXPECT_EQ(gz->body, big);

  // A lone 1F byte is not gzip data.
  set_knobs({{"push", {{"plaintext_hex", "1f"}}}});
  // The gzip mark is the two bytes 1F 8B. One byte alone does not match it, so the plaintext must
  // be returned as it is and not fail to unpack.
  auto lone = gateway_push(client(), "GET", {}, path);
  ASSERT_TRUE(lone.has_value()) << lone.error().display();
  EXPECT_EQ(lone->body, "\x1f");

  // Not a success, yet its body deciphers: returned with its status, warned once.
  set_knobs({{"push", {{"status", 500}}}});
  auto failed = gateway_push(client(), "GET", {}, path);
  ASSERT_TRUE(failed.has_value()) << failed.error().display();
  EXPECT_EQ(failed->status, 500);
  EXPECT_THAT(failed->body, HasSubstr("\"data\""));
  // The log capture covers the whole test, so comparing the full list also proves that the two
  // successful pushes above logged no warning.
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "[Gateway] push non-success status: 500 Internal Server Error (path: "
                            "api/v1/guest/comm/config)"});
}

TEST_F(GatewayStandin, PushFailuresCarryTheirTexts) {
  const std::string path = "api/v1/guest/comm/config";
  // The cases show the order of the steps. The status warning comes before the check for an empty
  // body, since the second case has both. Bytes that are not UTF-8 are refused before Base64 is
  // tried. The gzip mark is looked at only after decryption: unlike the lone 1F byte above, a full
  // mark without valid gzip data is an error.
  const struct {
    const char* name;
    Json knobs;
    px::ErrorCode code;
    const char* text;  // E5001 text, or E4003 cause
    const char* warning;
  } cases[] = {
      {"empty body",
       {{"push", {{"empty", true}}}},
       px::ErrorCode::E4003,
       "gateway response empty: HTTP 200 OK",
       nullptr},
      {"empty body, bad status",
       {{"push", {{"empty", true}, {"status", 502}}}},
       px::ErrorCode::E4003,
       "gateway response empty: HTTP 502 Bad Gateway",
       "[Gateway] push non-success status: 502 Bad Gateway (path: api/v1/guest/comm/config)"},
      {"html page",
       {{"push", {{"html", true}}}},
       px::ErrorCode::E5001,
       "invalid base64: ",
       "[Gateway] push decrypt failed (status=200 OK, content-type=text/html; charset=utf-8, "
       "len="},
      {"plain json",
       {{"push", {{"plain_body", R"({"data":{}})"}}}},
       px::ErrorCode::E5001,
       "invalid base64: ",
       "[Gateway] push decrypt failed (status=200 OK"},
      {"not utf-8",
       {{"push", {{"raw_bytes_hex", "41ff42"}}}},
       px::ErrorCode::E5001,
       "invalid gateway response: ",
       "[Gateway] push invalid UTF-8 (status=200 OK, "},
      {"other key",
       {{"push", {{"seal_key", "fedcba9876543210"}}}},
       px::ErrorCode::E5001,
       "decrypt failed: ",
       "[Gateway] push decrypt failed (status=200 OK"},
      {"gzip magic, no gzip",
       {{"push", {{"plaintext_hex", "1f8b0000deadbeef"}}}},
       px::ErrorCode::E5001,
       "invalid gzip response: ",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is renewed for each case. Several cases share the beginning of their warning, so
    // a line left from an earlier one could satisfy the check.
    log_ = pexora::test_support::capture_log_lines(std::string(kLogTarget));
    set_knobs(c.knobs);
    auto answer = gateway_push(client(), "GET", {}, path);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code(), c.code);
    // The two codes keep their detail in different places: E4003 wraps a cause, which is read
    // through source(), while E5001 carries it in its own text.
    if (c.code == px::ErrorCode::E4003) {
      ASSERT_NE(answer.error().source(), nullptr);
      EXPECT_EQ(answer.error().source()->display(), c.text);
    } else {
      EXPECT_THAT(answer.error().text(), StartsWith(c.text));
    }
    // A null warning means that nothing is required of the log in that case, not that it must be
    // empty.
    if (c.warning != nullptr) {
      EXPECT_THAT(warnings(), Contains(StartsWith(c.warning)));
    }
  }
}

TEST_F(GatewayStandin, DecryptWarningShowsTheFirst200Characters) {
  set_knobs({{"push", {{"html", true}}}});
  auto answer = gateway_push(client(), "GET", {}, "api/v1/guest/comm/config");
  ASSERT_FALSE(answer.has_value());
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The first closing parenthesis followed by a colon and a blank ends the list of status, type
  // and length. What comes after these three characters is the preview.
  const std::size_t colon = line.find("): ");
  ASSERT_NE(colon, std::string::npos);
  const std::string preview = line.substr(colon + 3);
  EXPECT_EQ(preview.size(), 200u);
  EXPECT_THAT(preview, StartsWith("<!DOCTYPE html>"));
  // The length is the whole body's, in bytes.
  const std::size_t len_at = line.find("len=");
  ASSERT_NE(len_at, std::string::npos);
  // stoul stops at the first character that is not a digit, so the rest of the line does no harm.
  // A value above 300 cannot be the length of the 200-character preview.
  EXPECT_GT(std::stoul(line.substr(len_at + 4)), 300u);
}

TEST_F(GatewayStandin, PushThatCannotBeSentIsLoggedAndFails) {
  // A port nothing listens on, and a URL the HTTP client refuses.
  for (std::string base_url : {std::string("https://127.0.0.1:1"), std::string("ftp://gw.test")}) {
    SCOPED_TRACE(base_url);
    log_ = pexora::test_support::capture_log_lines(std::string(kLogTarget));
    auto answer =
        gateway_push(client(base_url), "GET", {}, "/api/v1/user/getSubscribe?token=s3cr3t");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code(), px::ErrorCode::E4003);
    ASSERT_NE(answer.error().source(), nullptr);
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    // The query value is masked in the logged path, and its leading slash is gone. The text after
    // "url=" is left open because it differs between the two base URLs.
    EXPECT_THAT(lines[0], StartsWith("[Gateway] push request failed: path=api/v1/user/getSubscribe?"
                                     "token=***, url="));
    // The log line repeats the cause held by the returned error, so the two can be matched.
    EXPECT_THAT(lines[0], HasSubstr(", error=" + answer.error().source()->display()));
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("s3cr3t")));
  }
}

TEST_F(GatewayStandin, PushTimesOutOnTheClientsOwnTimeout) {
  // The delay of 1500 ms lies well above the 200 ms limit given below, so the limit ends the
  // request and not a slow machine. The client takes its timeout from the HTTP client it was built
  // with.
  set_knobs({{"push", {{"delay_ms", 1500}}}});
  auto gw = new_gateway_client(base(), kGatewayId, kKeyText, http(std::chrono::milliseconds(200)));
  ASSERT_TRUE(gw.has_value());
  auto answer = gateway_push(*gw, "GET", {}, "api/v1/guest/comm/config");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), px::ErrorCode::E4003);
}

// Eight threads share one const client without a lock. Each sends its own body, so a mix-up
// between requests would show as a missing or repeated text.
TEST_F(GatewayStandin, OneClientServesManyThreads) {
  const GatewayClient gw = client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads are starting. The
    // rest is captured by reference, which holds because all threads are joined before these
    // variables go away.
    threads.emplace_back([&, i] {
      const std::string body = "n=" + std::to_string(i);
      auto answer = gateway_push(gw, "POST", {}, "api/v1/echo", std::string_view(body));
      if (answer && answer->status == 404) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Only this test's pushes: one the previous test gave up on may reach the
  // gateway late.
  std::set<std::string> bodies;
  for (const auto& r : requests()) {
    const std::string body = r.value("body", std::string("?"));
    if (body.starts_with("n=")) bodies.insert(body);
  }
  // A set drops repeats, so a size of eight means that eight different bodies arrived, not merely
  // eight requests.
  EXPECT_EQ(bodies.size(), 8u);
}

TEST_F(GatewayStandin, SiteConfigIsFetchedAndRead) {
  auto config = gateway_get_site_config(client(base() + "/"));
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->api_path, "api/v1");
  EXPECT_EQ(config->invite_code, "STANDIN");
  ASSERT_TRUE(config->ui_control.has_value());
  EXPECT_FALSE(config->ui_control->show_gift_card);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], std::string("/client/") + kGatewayId + "/getSiteConfig");
  // This request has no body at all, unlike a push, whose empty body is a 40-character envelope.
  // The identifier in the URL is all that selects the configuration.
  EXPECT_EQ(seen[0]["body_len"], 0);
  EXPECT_THAT(log_->lines(), Contains(StartsWith("INFO [Gateway] getSiteConfig via https://")));
}

TEST_F(GatewayStandin, SiteConfigThatIsNotASuccessFails) {
  // The status is looked at first, so 500 and 404 give E4003 whatever the body holds; a push would
  // return such a readable body with its status. After that the body passes through Base64,
  // length, decryption and JSON reading, and each case stops at one of them. An empty body decodes
  // to zero bytes and is therefore too short, which is E5001 here but E4003 for a push.
  const struct {
    const char* name;
    Json knobs;
    px::ErrorCode code;
    const char* text;  // E5001 text (prefix), or E4003 cause
  } cases[] = {
      // A sealed, readable document under a failure status is still a failure,
      // never a default configuration.
      {"500 with sealed {}",
       {{"site_config", {{"status", 500}, {"document", "{}"}}}},
       px::ErrorCode::E4003,
       "gateway getSiteConfig failed: HTTP 500 Internal Server Error"},
      {"404 plain",
       {{"site_config", {{"status", 404}, {"plain_body", "not found"}}}},
       px::ErrorCode::E4003,
       "gateway getSiteConfig failed: HTTP 404 Not Found"},
      {"plain json",
       {{"site_config", {{"plain_body", R"({"api_path":"api/v1"})"}}}},
       px::ErrorCode::E5001,
       "invalid base64: "},
      {"html", {{"site_config", {{"html", true}}}}, px::ErrorCode::E5001, "invalid base64: "},
      {"empty",
       {{"site_config", {{"empty", true}}}},
       px::ErrorCode::E5001,
       "invalid encrypted data: too short"},
      {"other key",
       {{"site_config", {{"seal_key", "fedcba9876543210"}}}},
       px::ErrorCode::E5001,
       "decrypt failed: "},
      {"not json",
       {{"site_config", {{"document", "<html>"}}}},
       px::ErrorCode::E5001,
       " at line 1 column 1"},
      {"duplicate",
       {{"site_config", {{"document", R"({"ui_control":{},"uiControl":{}})"}}}},
       px::ErrorCode::E5001,
       "duplicate field `ui_control`"},
      {"array", {{"site_config", {{"document", "[]"}}}}, px::ErrorCode::E5001, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_knobs(c.knobs);
    auto config = gateway_get_site_config(client());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().code(), c.code);
    if (c.code == px::ErrorCode::E4003) {
      ASSERT_NE(config.error().source(), nullptr);
      EXPECT_EQ(config.error().source()->display(), c.text);
    } else {
      EXPECT_THAT(config.error().text(), HasSubstr(c.text));
    }
  }

  // An identifier the gateway does not know.
  set_knobs(Json::object());
  // Only the identifier is wrong while the key is right, so the refusal comes from the gateway as
  // a plain 404 and takes the same error path as the table above.
  auto unknown = gateway_get_site_config(client({}, kKeyText, "no-such-client"));
  ASSERT_FALSE(unknown.has_value());
  ASSERT_NE(unknown.error().source(), nullptr);
  EXPECT_EQ(unknown.error().source()->display(),
            "gateway getSiteConfig failed: HTTP 404 Not Found");

  // Not reachable at all: the HTTP client's error.
  auto refused = gateway_get_site_config(client("https://127.0.0.1:1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), px::ErrorCode::E4003);
  // The "failed: HTTP" text is reserved for requests that were answered. Without an answer there
  // is no status to name, so the cause has to come from the transport.
  ASSERT_NE(refused.error().source(), nullptr);
  EXPECT_THAT(refused.error().source()->display(),
              ::testing::Not(StartsWith("gateway getSiteConfig failed")));
}

// The stand-in relays to an upstream panel when given one.
TEST_F(GatewayStandin, StandinForwardsToAnUpstreamPanel) {
  httplib::Server panel;
  // The server thread writes these strings and the test reads them only after joining it, so they
  // need no lock.
  std::string seen_method, seen_body, seen_auth;
  panel.Post("/prefix/api/v1/user/info", [&](const httplib::Request& req, httplib::Response& res) {
    seen_method = req.method;
    seen_body = req.body;
    seen_auth = req.get_header_value("Authorization");
    res.status = 403;
    res.set_content(R"({"message":"forbidden"})", "application/json");
  });
  pexora::test_support::use_peer_timeouts(panel);
  // Binding before the thread starts makes the port known and lets connections queue, so the relay
  // can be started without waiting for the accept loop.
  const int panel_port = panel.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { panel.listen_after_bind(); });

  // This second gateway gets its own state directory; sharing one would mix its knobs and recorded
  // requests with those of the suite's gateway.
  const fs::path state = *dir_ / "state-upstream";
  fs::create_directories(state);
  int port = 0;
  auto relay = start_gateway(
      {"--cert", (*dir_ / "tls/server.pem").string(), "--key", (*dir_ / "tls/server.key").string(),
       "--gateway-id", kGatewayId, "--crypto-key", kKeyText, "--state-dir", state.string(),
       "--upstream", "http://127.0.0.1:" + std::to_string(panel_port) + "/prefix/"},
      port);
  auto answer =
      gateway_push(client("https://127.0.0.1:" + std::to_string(port)), "POST",
                   {{"Authorization", "tok"}}, "/api/v1/user/info", std::string_view(R"({"q":1})"));
  // The relay stops before the panel it forwards to. All assertions come after the join, because
  // one that left the test earlier would destroy a running std::thread and end the whole process.
  relay->stop();
  panel.stop();
  serving.join();

  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  // The panel's status and body come back through the relay unchanged. The handler is registered
  // under /prefix, so it is reached only if the relay joins its base path and the pushed path with
  // a single slash.
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, R"({"message":"forbidden"})");
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, R"({"q":1})");
  EXPECT_EQ(seen_auth, "tok");
}

// ---- px_seal ----

Finished run_seal(std::vector<std::string> args, const std::string& input) {
  // The arguments are taken by value because the tool's path is inserted in front of them. The
  // input string is handed to the child process as its input.
  args.insert(args.begin(), PX_SEAL_TOOL);
  return run_to_end({.argv = std::move(args), .input = input});
}

TEST(PxSeal, RoundTripsBothForms) {
  const std::string hex_key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string doc = R"({"domain":["https://api.example"],"api_path":"api/v1"})";
  auto sealed = run_seal({"seal", "--key", hex_key}, doc);
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  // The document form, opened here by the layout.
  auto bytes = px::base64_decode(sealed.out);
  ASSERT_TRUE(bytes.has_value());
  std::string key;
  for (std::size_t i = 0; i < hex_key.size(); i += 2) {
    // Two hex digits make one byte, so "1f" becomes 31 and the 64 digits become a 32-byte key.
    key.push_back(static_cast<char>(std::stoi(hex_key.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(px::crypto::open_with_leading_nonce(key, *bytes).value_or("?"), doc);
  // A line end is added because files and shells often leave one behind, and "open" has to accept
  // it.
  auto opened = run_seal({"open", "--key", hex_key}, sealed.out + "\n");
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, doc);

  // The gateway commands take the key in the form the client uses, not as hex digits. The envelope
  // is opened once by the client and once by the tool, which ties both to the same format.
  auto envelope = run_seal({"gateway-seal", "--key", kKeyText}, doc);
  ASSERT_EQ(envelope.exit_code, 0) << envelope.err;
  EXPECT_EQ(gateway_decrypt(offline_client(), envelope.out).value_or("?"), doc);
  auto back = run_seal({"gateway-open", "--key", kKeyText}, envelope.out);
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, doc);
}

TEST(PxSeal, ReportsErrorsOnStderr) {
  const std::string hex_key(64, 'a');
  // The first key consists of valid hex digits but has only four of them. The third case seals
  // under one key and opens under another, and that seal already runs while the table is being
  // built. "tiny" gives four bytes, fewer than the 12 of a nonce.
  const struct {
    std::vector<std::string> args;
    std::string input;
    const char* err;
  } cases[] = {
      {{"seal", "--key", "abcd"}, "x", "64 hex digits"},
      {{"open", "--key", hex_key}, "not base64!", "invalid base64"},
      {{"open", "--key", std::string(64, 'b')},
       run_seal({"seal", "--key", hex_key}, "x").out,
       "open failed"},
      {{"gateway-seal", "--key", "short"}, "x", "crypto_key must be 16 or 32 bytes"},
      {{"gateway-open", "--key", kKeyText},
       px::base64_encode("tiny"),
       "invalid encrypted data: too short"},
      {{"bogus", "--key", "x"}, "", "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto run = run_seal(c.args, c.input);
    EXPECT_EQ(run.exit_code, 1);
    // On failure the output must stay empty, so a caller that redirects it to a file gets no
    // partial document.
    EXPECT_TRUE(run.out.empty());
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace px::api::gateway
