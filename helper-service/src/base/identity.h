// Who the helper service is: the names every system sees it by.
#pragma once

#include <string_view>

namespace pexora::helper {

// The service's name, also the name of its pipe.
inline constexpr std::string_view kServiceName = "Trovadex_service";
inline constexpr std::string_view kDisplayName = "Qelvolink Service";
inline constexpr std::string_view kDescription = "Qelvolink TUN mode helper service";
// The executable's name without the platform's suffix.
inline constexpr std::string_view kExecutableName = "Trovadex-service";
// The protocol version VERSION answers.
inline constexpr std::string_view kProtocolVersion = "0.1.0";
// The only program START runs, without the platform's suffix.
inline constexpr std::string_view kCoreName = "mihomo";

}  // namespace pexora::helper
