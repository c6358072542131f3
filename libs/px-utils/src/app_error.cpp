#include "px/utils/app_error.h"

#include <array>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "os/stack_trace.h"

namespace px {
namespace {

enum class Payload { None, Text, TwoTexts, TextLine, ExitCode, Cause };
enum class MessageForm { Fixed, Colon, NeedFound, ExitCode, SwitchNode, Line, KeyMessage };

struct Variant {
  ErrorCode code;
  std::string_view category;
  Payload payload;
  MessageForm form;
  std::string_view message;  // shown to users
  std::string_view display;  // the error's own text
};

constexpr std::array<Variant, kErrorVariantCount> kVariants{{
    {ErrorCode::E1001, "core", Payload::Cause, MessageForm::Fixed, "代理核心启动失败",
     "核心启动失败"},
    {ErrorCode::E1002, "core", Payload::None, MessageForm::Fixed, "未找到代理核心程序",
     "核心程序缺失"},
    {ErrorCode::E1003, "core", Payload::TwoTexts, MessageForm::NeedFound, "代理核心版本不匹配",
     "核心版本不匹配"},
    {ErrorCode::E2001, "permission", Payload::Text, MessageForm::Colon, "权限不足", "权限被拒绝"},
    {ErrorCode::E2002, "permission", Payload::Cause, MessageForm::Fixed, "需要管理员权限",
     "需要提升权限"},
    {ErrorCode::E2003, "permission", Payload::None, MessageForm::Fixed, "后台服务未安装",
     "服务未安装"},
    {ErrorCode::E2004, "permission", Payload::None, MessageForm::Fixed, "后台服务未运行",
     "服务未运行"},
    {ErrorCode::E3001, "runtime", Payload::ExitCode, MessageForm::ExitCode, "进程异常退出",
     "进程已退出"},
    {ErrorCode::E3002, "runtime", Payload::None, MessageForm::Fixed, "操作超时", "等待超时"},
    {ErrorCode::E3003, "runtime", Payload::Text, MessageForm::Colon, "运行时错误", "运行出错"},
    {ErrorCode::E4001, "network", Payload::Text, MessageForm::SwitchNode, "节点不可用",
     "节点连接失败"},
    {ErrorCode::E4002, "network", Payload::Cause, MessageForm::Fixed, "网络不可用，请检查网络连接",
     "网络不可用"},
    {ErrorCode::E4003, "network", Payload::Cause, MessageForm::Fixed, "网络请求失败", "请求失败"},
    {ErrorCode::E4004, "network", Payload::Text, MessageForm::Colon, "访问被拒绝", "无访问权限"},
    {ErrorCode::E4005, "network", Payload::None, MessageForm::Fixed, "登录已过期，请重新登录",
     "登录已过期"},
    {ErrorCode::E4006, "network", Payload::None, MessageForm::Fixed, "请求超时，请稍后重试",
     "请求超时"},
    {ErrorCode::E4007, "network", Payload::Cause, MessageForm::Fixed, "域名解析失败", "解析失败"},
    {ErrorCode::E4008, "network", Payload::None, MessageForm::Fixed, "没有可用的服务地址",
     "无可用线路"},
    {ErrorCode::E5001, "config", Payload::TextLine, MessageForm::Line, "配置解析失败",
     "配置格式错误"},
    {ErrorCode::E5002, "config", Payload::TwoTexts, MessageForm::KeyMessage, "配置校验失败",
     "配置无效"},
    {ErrorCode::E5003, "config", Payload::Text, MessageForm::Colon, "配置读取失败", "无法读取配置"},
    {ErrorCode::E6001, "mobile", Payload::None, MessageForm::Fixed, "当前平台不支持该功能",
     "功能不可用"},
    {ErrorCode::E6002, "mobile", Payload::None, MessageForm::Fixed, "未获得 VPN 权限",
     "VPN 权限被拒绝"},
    {ErrorCode::E7001, "browser", Payload::Text, MessageForm::Colon, "浏览器创建失败",
     "浏览器启动失败"},
    {ErrorCode::E7002, "browser", Payload::None, MessageForm::Fixed, "浏览器未就绪",
     "浏览器代理不可用"},
    {ErrorCode::E7003, "browser", Payload::Text, MessageForm::Colon, "页面加载失败", "导航失败"},
    {ErrorCode::E7004, "browser", Payload::Text, MessageForm::Colon, "脚本执行失败", "脚本错误"},
    {ErrorCode::E7005, "browser", Payload::None, MessageForm::Fixed, "浏览器未打开",
     "请先打开浏览器"},
}};

const Variant& variant_of(ErrorCode code) {
  for (const auto& v : kVariants) {
    if (v.code == code) return v;
  }
  return kVariants[9];  // unreachable: every code is in the table
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

ErrorCause::ErrorCause(std::string display, std::shared_ptr<const ErrorCause> source,
                       std::string backtrace)
    : display_(std::move(display)), source_(std::move(source)), backtrace_(std::move(backtrace)) {}

std::shared_ptr<const ErrorCause> ErrorCause::peer_reason(std::string text) {
  auto cause = std::make_shared<ErrorCause>(std::move(text));
  cause->peer_reason_ = true;
  return cause;
}

#define PX_TEXT_FACTORY(name, code)        \
  AppError AppError::name(std::string t) { \
    AppError e(ErrorCode::code);           \
    e.text_ = std::move(t);                \
    return e;                              \
  }
#define PX_CAUSE_FACTORY(name, code)        \
  AppError AppError::name(CausePtr cause) { \
    AppError e(ErrorCode::code);            \
    e.cause_ = std::move(cause);            \
    return e;                               \
  }
#define PX_UNIT_FACTORY(name, code)   \
  AppError AppError::name() {         \
    return AppError(ErrorCode::code); \
  }

PX_CAUSE_FACTORY(e1001, E1001)
PX_UNIT_FACTORY(e1002, E1002)
PX_TEXT_FACTORY(e2001, E2001)
PX_CAUSE_FACTORY(e2002, E2002)
PX_UNIT_FACTORY(e2003, E2003)
PX_UNIT_FACTORY(e2004, E2004)
PX_UNIT_FACTORY(e3002, E3002)
PX_TEXT_FACTORY(e3003, E3003)
PX_TEXT_FACTORY(e4001, E4001)
PX_CAUSE_FACTORY(e4002, E4002)
PX_CAUSE_FACTORY(e4003, E4003)
PX_TEXT_FACTORY(e4004, E4004)
PX_UNIT_FACTORY(e4005, E4005)
PX_UNIT_FACTORY(e4006, E4006)
PX_CAUSE_FACTORY(e4007, E4007)
PX_UNIT_FACTORY(e4008, E4008)
PX_TEXT_FACTORY(e5003, E5003)
PX_UNIT_FACTORY(e6001, E6001)
PX_UNIT_FACTORY(e6002, E6002)
PX_TEXT_FACTORY(e7001, E7001)
PX_UNIT_FACTORY(e7002, E7002)
PX_TEXT_FACTORY(e7003, E7003)
PX_TEXT_FACTORY(e7004, E7004)
PX_UNIT_FACTORY(e7005, E7005)

#undef PX_TEXT_FACTORY
#undef PX_CAUSE_FACTORY
#undef PX_UNIT_FACTORY

AppError AppError::e1003(std::string needed, std::string found) {
  AppError e(ErrorCode::E1003);
  e.text_ = std::move(needed);
  e.text2_ = std::move(found);
  return e;
}

AppError AppError::e3001(std::optional<std::int32_t> exit_code) {
  AppError e(ErrorCode::E3001);
  e.exit_code_ = exit_code;
  return e;
}

AppError AppError::e5001(std::string text, std::optional<std::uint64_t> line) {
  AppError e(ErrorCode::E5001);
  e.text_ = std::move(text);
  e.line_ = line;
  return e;
}

AppError AppError::e5002(std::string key, std::string message) {
  AppError e(ErrorCode::E5002);
  e.text_ = std::move(key);
  e.text2_ = std::move(message);
  return e;
}

AppError AppError::of(ErrorCode code, std::string text, std::string text2) {
  AppError e(code);
  switch (variant_of(code).payload) {
    case Payload::Text:
    case Payload::TextLine:
      e.text_ = std::move(text);
      break;
    case Payload::TwoTexts:
      e.text_ = std::move(text);
      e.text2_ = std::move(text2);
      break;
    case Payload::ExitCode:
    case Payload::None:
    case Payload::Cause:
      break;
  }
  return e;
}

std::string_view AppError::category() const noexcept {
  return variant_of(code_).category;
}

std::string AppError::code_text() const {
  return fmt::format("E{}", number());
}

std::string AppError::message() const {
  const Variant& v = variant_of(code_);
  switch (v.form) {
    case MessageForm::Fixed:
      if (cause_ && cause_->is_peer_reason()) return fmt::format("{}: {}", v.message, cause_->display());
      return std::string(v.message);
    case MessageForm::Colon:
      return fmt::format("{}: {}", v.message, text_);
    case MessageForm::NeedFound:
      return fmt::format("{}，需要 {} 但找到 {}", v.message, text_, text2_);
    case MessageForm::ExitCode:
      if (!exit_code_) return std::string(v.message);
      return fmt::format("{} (退出码: {})", v.message, *exit_code_);
    case MessageForm::SwitchNode:
      return fmt::format("{} {}，请切换其他节点", v.message, text_);
    case MessageForm::Line:
      if (line_) return fmt::format("{} (行 {}): {}", v.message, *line_, text_);
      return fmt::format("{}: {}", v.message, text_);
    case MessageForm::KeyMessage:
      return fmt::format("{} ({}): {}", v.message, text_, text2_);
  }
  return std::string(v.message);
}

std::string AppError::display() const {
  const Variant& v = variant_of(code_);
  switch (code_) {
    case ErrorCode::E5001:
      return fmt::format("{}: {}", v.display, text_);
    case ErrorCode::E5002:
      return fmt::format("{} ({})", v.display, text_);
    default:
      return std::string(v.display);
  }
}

std::string AppError::reason() const {
  switch (variant_of(code_).payload) {
    case Payload::Text:
      return text_.empty() ? display() : text_;
    case Payload::Cause: {
      if (!cause_) return display();
      std::string chain;
      for (const ErrorCause* c = cause_.get(); c != nullptr; c = c->source()) {
        if (c->display().empty()) continue;
        if (!chain.empty()) chain += ": ";
        chain += c->display();
      }
      return chain.empty() ? display() : chain;
    }
    case Payload::None:
      return display();
    case Payload::TextLine:
      if (text_.empty()) return display();
      return line_ ? fmt::format("{} (行 {})", text_, *line_) : text_;
    case Payload::ExitCode:
      return exit_code_ ? fmt::format("{} (退出码: {})", display(), *exit_code_) : display();
    case Payload::TwoTexts:
      break;
  }
  return message();
}

AppError runtime_error_from(const AppError& lower) {
  return AppError::e3003(lower.reason());
}

AppError runtime_error_with_display(const AppError& lower) {
  return AppError::e3003(lower.display());
}

std::string serialize_app_error(const AppError& error, std::int64_t timestamp_ms) {
  std::string fallback = error.display();
  try {
    nlohmann::ordered_json record;
    record["code"] = error.code_text();
    record["category"] = std::string(error.category());
    record["message"] = error.message();
    record["details"] = error.display();
    record["timestamp"] = timestamp_ms;
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string serialize_app_error(const AppError& error) {
  return serialize_app_error(error, now_ms());
}

AppError app_error_from_io(const std::error_code& ec) {
  return AppError::e3003(ec.message());
}

AppError app_error_from_io(const std::system_error& err) {
  return AppError::e3003(err.what());
}

CausePtr connect_failed_error(std::string backtrace) {
  return std::make_shared<ErrorCause>("无法连接到服务器", nullptr, std::move(backtrace));
}

CausePtr capture_error_backtrace() {
  std::string trace;
  const char* setting = std::getenv("PX_BACKTRACE");
  if (setting != nullptr && *setting != '\0' && std::string_view(setting) != "0") {
    trace = os::stack_trace();
  }
  return connect_failed_error(std::move(trace));
}

}  // namespace px
