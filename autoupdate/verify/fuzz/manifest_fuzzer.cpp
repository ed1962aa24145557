// Feeds arbitrary bytes to the manifest reader and the body reader, which read a downloaded
// "manifest.dat" before its signature is checked: they must end, and a body they accept must
// list only paths that stay below the package folder.
#include "autoupdate/verify/verification_tool.h"
#include "autoupdate/verify/verify_exceptions.h"

#include <cstdlib>

using namespace tavrel::VerificationTool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    digest_file_buffer manifest;
    try {
        ByteStream in(bytes);
        in >> manifest;
    } catch (const tavrel::verify_exceptions::ve_base&) {
    }
    ByteStream bodyIn(bytes);
    digest_file_body body;
    bodyIn >> body;
    for (const file_info& file : body.files) {
        if (file.path.empty() || file.path.front() == '/' ||
            file.path.find('\\') != std::string::npos || file.path == ".." ||
            file.path.starts_with("../") || file.path.ends_with("/..") ||
            file.path.find("/../") != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
