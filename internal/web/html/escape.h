// The escaping the builder applies; used only inside this package.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web::html::detail {

// Appends s as HTML text or as a double-quoted attribute value: & < > " '
// become &amp; &lt; &gt; &#34; &#39;, NUL and every byte that is not part of
// valid UTF-8 become U+FFFD; everything else is kept as it is.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace tarnwick::web::html::detail
