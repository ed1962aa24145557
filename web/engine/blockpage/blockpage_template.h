// The block page's XHTML template: four fixed pieces appended in order (head, style, script,
// body), with "{NAME}" placeholders that ZTK::BlockpageConstructor fills, and the fragment that
// carries the threat's name and its description link.
// Threads: constant texts; any thread.
// Not for: the response head (web/engine/blockpage/block_page.h) or the texts (the strings tables).
#pragma once

#include <string_view>

namespace ZTK {

extern const std::string_view kBlockPageHeadPiece;
extern const std::string_view kBlockPageStylePiece;
extern const std::string_view kBlockPageScriptPiece;
extern const std::string_view kBlockPageBodyPiece;
// " <span class="url"><a href="{THREAT_URL}" target="_blank">{THREAT_NAME}</a></span> "
extern const std::string_view kThreatLinkFragment;

} // namespace ZTK
