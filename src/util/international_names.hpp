#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// A host name as resolvers, DNS queries, TLS and HTTP take it: ASCII text unchanged; a name with
// other letters (an internationalised name such as "مثال.ایران") in its IDNA2008 ASCII form
// ("xn--mgbh0fb.xn--mgba3a4f16a"), converted from UTF-8 as curl and ping would convert it under
// a UTF-8 locale, which the service's own children may lack. The error is libidn2's text.
Result<std::string> ascii_host_name(std::string_view host);

// The ASCII form where there is one; a name without one stays as typed, for the program it goes
// to to refuse in its own words.
std::string ascii_host_or_as_typed(std::string_view host);

}  // namespace castellavor
