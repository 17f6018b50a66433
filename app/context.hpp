#pragma once
// The application context: the constant configuration the shell starts with.

#include "shell/config.hpp"

namespace uvo {

inline constexpr const char* kProductName = "Uvo Rudi";
inline constexpr const char* kVersion = "0.8.3";

AppConfig generated_context();

}  // namespace uvo
