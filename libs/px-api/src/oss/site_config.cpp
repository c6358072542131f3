/*
 * Obtains the site document and keeps it in the metadata store, and supplies the helpers that
 * shorten, mask and take apart addresses. fetch_oss_config answers from the cache when it can.
 * Otherwise it deciphers the list of links, races them, and accepts an answer only if
 * open_site_document can decode, decrypt and read it. The winning document is saved for later
 * calls.
 */
#include <chrono>

#include <fmt/format.h>

#include "px/api/metadata_store.h"
#include "px/api/oss.h"
#include "px/api/runtime.h"
#include "px/utils/base64.h"
#include "px/utils/crypto.h"
#include "px/utils/log.h"
#include "px/utils/race_fetch.h"
#include "px/utils/strict_json.h"
#include "px/utils/text.h"
#include "px/utils/time.h"
#include "px/utils/url.h"

namespace px::api {
namespace {

constexpr std::string_view kSiteConfigLog = "px_api::oss";

constexpr std::string_view kOssConfigKey = "oss_config";
// cached_route spells this key out as well, since it ties the chosen address to the age of the
// site document; change both together.
constexpr std::string_view kOssCacheTimeKey = "oss_cache_time";
constexpr std::string_view kAeadError = "aead::Error";

// Characters of a UTF-8 text, as byte ranges; an ill-formed part counts as
// one, as px::decode_utf8 takes it.
std::vector<std::string_view> utf8_chars(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    // The loop depends on a length of at least one byte, also for an ill-formed part; a length of
    // zero would never advance.
    const std::size_t n = px::decode_utf8(s, i).length;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += parts[i];
  return out;
}

// First three, "***", last three, for labels of seven or more characters.
std::string mask_label(std::string_view label) {
  auto chars = utf8_chars(label);
  // "example" has seven characters and becomes "exa***ple"; a label of six is returned whole, as
  // its two ends would already show all of it.
  if (chars.size() < 7) return std::string(label);
  return join(chars, 0, 3) + "***" + join(chars, chars.size() - 3, chars.size());
}

}  // namespace

// Removes all slashes at the end, so callers can add exactly one before a path. A text of nothing
// but slashes becomes empty.
std::string trim_end_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Shortens an address for the log. The path, query and port are dropped, and in a dotted host only
// the label before the last is masked: "api.mydomain.com" becomes "api.myd***ain.com".
std::string mask_url(std::string_view text) {
  auto url = px::parse_url(text);
  if (!url) {
    auto chars = utf8_chars(text);
    // For text that does not parse, the first and last five characters are kept. From eleven
    // characters on, that hides at least one.
    if (chars.size() < 11) return std::string(text);
    return join(chars, 0, 5) + "..." + join(chars, chars.size() - 5, chars.size());
  }
  std::string host = url->host.empty() ? std::string("unknown") : url->host;
  if (host.find('.') == std::string::npos) {
    host = mask_label(host);
  } else {
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (true) {
      const auto dot = host.find('.', start);
      // For the last label dot is npos, so the count is larger than what is left and substr stops
      // at the end of the host.
      labels.push_back(host.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (labels.size() >= 2) labels[labels.size() - 2] = mask_label(labels[labels.size() - 2]);
    host.clear();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) host += '.';
      host += labels[i];
    }
  }
  return fmt::format("{}://{}/...", url->scheme, host);
}

// A host that contains a colon is an IPv6 address and gets brackets, so that the colon before the
// port stays distinct. Text without a host gives nothing.
std::optional<std::string> host_with_port(std::string_view text) {
  auto url = px::parse_url(text);
  if (!url || url->host.empty()) return std::nullopt;
  const bool v6 = url->host.find(':') != std::string::npos;
  std::string out = v6 ? fmt::format("[{}]", url->host) : url->host;
  if (url->port) out += fmt::format(":{}", *url->port);
  return out;
}

// Keeps scheme, host and port and drops the rest; select_best_api uses it to get from a probe
// address back to its base.
std::optional<std::string> url_origin(std::string_view text) {
  auto url = px::parse_url(text);
  if (!url) return std::nullopt;
  auto host = host_with_port(text);
  if (!host) return std::nullopt;
  return fmt::format("{}://{}", url->scheme, *host);
}

std::optional<OssConfig> read_oss_cache() {
  const TimedEntry entry = read_timed_entry(kOssConfigKey, kOssCacheTimeKey, kOssCacheTtlSeconds);
  if (entry.state == TimedEntry::State::Expired) {
    PX_DEBUG(kSiteConfigLog, "OSS cache expired ({}s > {}s)", entry.age_seconds,
             kOssCacheTtlSeconds);
  }
  if (entry.state != TimedEntry::State::Fresh) return std::nullopt;
  auto config = read_oss_config_text(entry.text);
  // A stored text that no longer reads as a site document counts as a miss, so fetch_oss_config
  // fetches a new one instead of failing.
  if (!config) return std::nullopt;
  PX_DEBUG(kSiteConfigLog, "Loaded OSS config from cache ({}s old)", entry.age_seconds);
  return std::move(*config);
}

std::expected<void, px::AppError> save_oss_cache(const OssConfig& config) {
  std::string text;
  // Serializing can throw, and this function reports through its return value, so the exception is
  // turned into an AppError here.
  try {
    text = write_oss_config(config);
  } catch (const std::exception& e) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("Failed to serialize config: {}", e.what())));
  }
  if (auto set = write_timed_entry(kOssConfigKey, kOssCacheTimeKey, text); !set) return set;
  PX_DEBUG(kSiteConfigLog, "Saved OSS config to cache");
  return {};
}

// Undoes the layers in order: base64, then decryption with the nonce at the front of the data,
// then a JSON array of strings. The key is the one open_site_document uses for the document
// itself.
std::expected<std::vector<std::string>, px::AppError> decipher_oss_links(
    const ApiRuntime& runtime) {
  const std::string_view key(reinterpret_cast<const char*>(runtime.site_document_key.data()),
                             runtime.site_document_key.size());
  auto sealed = px::base64_decode(runtime.oss_link_list);
  if (!sealed) {
    return std::unexpected(
        px::AppError::e5001(fmt::format("Failed to decode base64: {}", sealed.error())));
  }
  auto plain = px::crypto::open_with_leading_nonce(key, *sealed);
  if (!plain) {
    // The message carries a fixed text and so does not tell why the decryption failed.
    return std::unexpected(px::AppError::e5001(fmt::format("Decryption failed: {}", kAeadError)));
  }
  auto doc = px::json::parse_strict(*plain);
  std::vector<std::string> links;
  if (doc && doc->is_array()) {
    for (const auto& item : *doc) {
      if (!item.is_string()) {
        // Turning doc into an error sends this case to the same exit as unreadable JSON. The
        // assignment destroys the array being walked, so the loop has to be left at once.
        doc = std::unexpected(px::json::ParseError{"a link that is not a text", 1, 1});
        break;
      }
      links.push_back(item.get<std::string>());
    }
  }
  if (!doc || !doc->is_array()) {
    return std::unexpected(
        px::AppError::e5001("Failed to read the link list: expected a JSON array of texts"));
  }
  return links;
}

// Each failed step gives nothing instead of an error, because one bad answer only rules out the
// mirror it came from.
std::optional<OssConfig> open_site_document(std::string_view body) {
  const ApiRuntime& runtime = api_runtime();
  const std::string_view key(reinterpret_cast<const char*>(runtime.site_document_key.data()),
                             runtime.site_document_key.size());
  // Object storage may add a line break or blanks around the text.
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    // Only the view shrinks; the body itself is neither copied nor changed.
    body.remove_suffix(1);
  }
  while (!body.empty() && (body.front() == '\n' || body.front() == '\r' || body.front() == ' ')) {
    body.remove_prefix(1);
  }
  auto sealed = px::base64_decode(body);
  if (!sealed) return std::nullopt;
  auto plain = px::crypto::open_with_leading_nonce(key, *sealed);
  if (!plain) return std::nullopt;
  auto config = read_oss_config_text(*plain);
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::expected<OssConfig, px::AppError> fetch_oss_config(const px::http::Client& client) {
  // A fresh cached document ends the call here, before any link is deciphered or request sent.
  if (auto cached = read_oss_cache()) {
    PX_DEBUG(kSiteConfigLog, "Using cached OSS config");
    return std::move(*cached);
  }
  auto links = decipher_oss_links(api_runtime());
  if (!links) return std::unexpected(links.error());
  // Mirrors of one document: the first authentic answer wins.
  px::http::RaceFetchOptions options;
  options.timeout = api_runtime().site_fetch_timeout;
  options.batch_size = 0;
  options.benchmark = false;
  auto parser = std::make_shared<const px::http::RaceParser<OssConfig>>(
      [](std::string_view body) { return open_site_document(body); });
  auto result = px::http::race_fetch<OssConfig>(client, *links, options, parser);
  if (!result) {
    return std::unexpected(
        px::AppError::e4007(std::make_shared<const px::ErrorCause>("All OSS links failed")));
  }
  // The document is usable even if it cannot be stored, so a failed save is logged and only means
  // another fetch next time.
  if (auto saved = save_oss_cache(result->data); !saved) {
    PX_WARN(kSiteConfigLog, "Failed to cache OSS config: {}", saved.error().reason());
  }
  return std::move(result->data);
}

}  // namespace px::api
