#include "commands/auth/subscription_commands.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "auth/panel_context.h"
#include "core/runtime_config.h"
#include "px/api/domain_mask.h"
#include "px/api/runtime.h"
#include "px/api/v2board/user.h"
#include "px/config/yaml/node.h"
#include "px/utils/atomic_file.h"
#include "px/utils/http.h"
#include "px/utils/log.h"
#include "px/utils/paths.h"
#include "px/utils/text.h"
#include "px/utils/url.h"
#include "state/app_data.h"
#include "state/subscription_file.h"

namespace pexora::commands {
namespace {

constexpr std::string_view kSubscriptionCommandsLog = "pexora_lib::commands::auth::user_data";
constexpr int kMaxSubscriptionRedirects = 10;

// scheme "://" authority [path] ["?" query] ["#" fragment], the authority
// neither empty nor holding blanks or control characters; enough for the
// http and https addresses a panel hands out.
std::optional<px::UrlParts> split_web_url(std::string_view text) {
  auto parts = px::split_url(text);
  if (!parts || !parts->authority || parts->authority->empty()) return std::nullopt;
  for (char c : *parts->authority) {
    if (static_cast<unsigned char>(c) <= 0x20) return std::nullopt;
  }
  if (parts->path.empty()) parts->path = "/";
  return parts;
}

bool is_web_scheme(std::string_view url) {
  auto parts = split_web_url(url);
  if (!parts) return false;
  const std::string scheme = px::ascii_lower(*parts->scheme);
  return scheme == "http" || scheme == "https";
}

// The subscription text, or an error record.
std::expected<std::string, px::AppError> download_via_gateway(const std::string& url,
                                                              std::string_view user_agent) {
  auto active = auth::require_api_base_url();
  if (!active) return std::unexpected(std::move(active.error()));
  auto gateway = auth::build_masked_api_client(active->best_api, user_agent,
                                               px::api::panel_timeouts().subscription);
  if (!gateway) return std::unexpected(std::move(gateway.error()));
  auto path = url_path_and_query(url);
  // The address itself never goes into the text: its query holds the token.
  if (!path) return std::unexpected(px::AppError::e3003("订阅链接格式错误: invalid URL"));
  auto pushed = px::api::gateway::gateway_push(*gateway, "GET", {}, *path);
  if (!pushed) return std::unexpected(px::runtime_error_from(pushed.error()));
  if (pushed->status < 200 || pushed->status > 299) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("下载订阅失败: HTTP {}", pushed->status)));
  }
  if (auto bad = px::find_utf8_error(pushed->body)) {
    return std::unexpected(px::AppError::e3003("读取订阅内容失败: " + bad->message()));
  }
  return std::move(pushed->body);
}

std::expected<std::string, px::AppError> download_direct(std::string url,
                                                         std::string_view user_agent) {
  if (auto mask = px::api::current_domain_mask(); mask && mask->enabled) {
    if (auto rebased = rebase_url(url, mask->domain)) url = std::move(*rebased);
  }
  // Only web addresses are fetched, also after every redirect (the HTTP
  // layer refuses other schemes on the way).
  if (!is_web_scheme(url)) {
    return std::unexpected(px::AppError::e3003("下载订阅失败: unsupported URL scheme"));
  }
  std::optional<px::http::Client> client;
  try {
    auto built = px::api::resolve_to_addrs(
        std::chrono::nanoseconds(px::api::panel_timeouts().subscription), user_agent);
    if (!built) {
      return std::unexpected(
          px::AppError::e3003("创建 HTTP 客户端失败: " + built.error().reason()));
    }
    client.emplace(std::move(*built));
  } catch (const std::exception& e) {
    return std::unexpected(px::AppError::e3003(std::string("创建 HTTP 客户端失败: ") + e.what()));
  }
  px::http::Request request;
  request.url = std::move(url);
  request.max_redirects = kMaxSubscriptionRedirects;
  request.timeout = px::api::panel_timeouts().subscription;
  auto response = client->send(request);
  if (!response) {
    return std::unexpected(px::AppError::e3003("下载订阅失败: " + response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        px::AppError::e3003(fmt::format("下载订阅失败: HTTP {}", response->status)));
  }
  return px::lossy_utf8(response->body);
}

// The subscription file, and the copy in the data directory that the
// runtime configuration is generated from: both replaced, or neither. A copy
// that cannot be written puts the file's previous text back (or removes a
// file that did not exist), so that the two never disagree.
std::expected<void, px::AppError> save_subscription_files(const std::filesystem::path& path,
                                                          std::string_view text) {
  const auto save_failed = [](const std::error_code& ec) {
    return px::AppError::e3003("保存订阅失败: " + ec.message());
  };
  std::optional<std::filesystem::path> copy;
  if (auto config = core::subscription_config_path(); config && *config != path) copy = *config;
  std::error_code ec;
  for (const std::filesystem::path& file : {path, copy.value_or(path)}) {
    if (!file.has_parent_path()) continue;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(px::AppError::e3003("创建目录失败: " + ec.message()));
  }
  std::optional<std::string> previous;
  if (copy) {
    auto old = px::read_file(path, state::kMaxSubscriptionBytes);
    if (old) {
      previous = std::move(*old);
    } else if (old.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(save_failed(old.error()));
    }
  }
  // Replaced by rename: a reader never sees half a file, and a failed write
  // keeps the old one. Mode 0600: the subscription carries proxy secrets.
  if (auto written = px::write_file_atomic(path, text, 0600); !written) {
    return std::unexpected(save_failed(written.error()));
  }
  if (!copy) return {};
  auto copied = px::write_file_atomic(*copy, text, 0600);
  if (copied) return {};
  if (previous) {
    (void)px::write_file_atomic(path, *previous, 0600);
  } else {
    std::filesystem::remove(path, ec);
  }
  return std::unexpected(save_failed(copied.error()));
}

}  // namespace

std::optional<std::string> subscription_content_error(std::string_view text) {
  // The panel answers an expired, banned or exhausted account with an empty
  // body, and sends its Base64 list of links when the User-Agent does not ask
  // for the core's format. Neither is a configuration the core can run.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "订阅内容为空";
  auto document = px::yaml::parse_document(text);
  if (!document) return "订阅格式无效: " + document.error().to_string();
  if (!document->is_mapping()) return std::string("订阅格式无效: 不是代理核心的 YAML 配置");
  return std::nullopt;
}

std::optional<std::string> rebase_url(std::string_view source, std::string_view base) {
  auto from = split_web_url(source);
  auto onto = split_web_url(base);
  if (!from || !onto) return std::nullopt;
  onto->path = from->path;
  onto->query = from->query;
  if (from->fragment) onto->fragment = from->fragment;
  return px::join_url(*onto);
}

std::optional<std::string> url_path_and_query(std::string_view url) {
  auto parts = split_web_url(url);
  if (!parts) return std::nullopt;
  std::string out(parts->path);
  if (parts->query) out.append("?").append(*parts->query);
  return out;
}

std::expected<app::Json, px::AppError> fetch_and_save_subscription() {
  PX_INFO(kSubscriptionCommandsLog, "Fetching subscription...");
  auto credentials = state::load_credentials();
  if (!credentials) return std::unexpected(px::AppError::e3003("未登录"));
  auto client = auth::panel_api_context(px::api::panel_timeouts().subscription);
  if (!client) return std::unexpected(std::move(client.error()));
  auto user = auth::handle_token_expiry(px::api::fetch_user_info(*client, credentials->auth_data));
  if (!user) return std::unexpected(std::move(user.error()));
  if (!user->subscribe_url) return std::unexpected(px::AppError::e3003("订阅链接不可用"));

  const px::api::ApiRuntime& runtime = px::api::api_runtime();
  auto text = runtime.gateway_enabled
                  ? download_via_gateway(*user->subscribe_url, runtime.subscription_user_agent)
                  : download_direct(*user->subscribe_url, runtime.subscription_user_agent);
  // A failed download leaves the previous file as it was.
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto refused = subscription_content_error(*text)) {
    PX_WARN(kSubscriptionCommandsLog, "Subscription refused, the previous one stays: {}", *refused);
    return std::unexpected(px::AppError::e3003(std::move(*refused)));
  }

  const std::filesystem::path path = state::subscription_file_path();
  if (auto saved = save_subscription_files(path, *text); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  PX_DEBUG(kSubscriptionCommandsLog, "Subscription saved to: {}", path.string());
  if (auto generated = core::generate_runtime_config(); !generated) {
    PX_WARN(kSubscriptionCommandsLog,
            "Failed to generate runtime config after subscription update: {}",
            px::serialize_app_error(generated.error()));
  }
  PX_INFO(kSubscriptionCommandsLog, "Subscription saved, reload deferred to next connect flow");
  return app::Json::parse(px::api::serialize_user(*user));
}

std::expected<app::Json, px::AppError> load_subscription() {
  auto text = state::read_subscription_file();
  if (!text) return std::unexpected(px::runtime_error_from(text.error()));
  if (!*text) return app::Json(nullptr);
  return app::Json(std::move(**text));
}

bool check_subscription_exists() {
  return px::path_exists(state::subscription_file_path());
}

std::string get_subscription_path() {
  return state::subscription_file_path().string();
}

namespace {

std::expected<void, px::AppError> remove_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  if (std::filesystem::remove(path, ec); ec) {
    return std::unexpected(px::AppError::e3003("删除订阅失败: " + ec.message()));
  }
  return {};
}

}  // namespace

std::expected<void, px::AppError> remove_subscription_file() {
  const std::filesystem::path path = state::subscription_file_path();
  if (auto removed = remove_present(path); !removed) return removed;
  // The copy the runtime configuration is generated from goes with it.
  if (auto config = core::subscription_config_path(); config && *config != path) {
    return remove_present(*config);
  }
  return {};
}

std::expected<void, px::AppError> delete_subscription_file() {
  return remove_subscription_file();
}

}  // namespace pexora::commands
