/*
 * Turns the numeric verdict of tryit into a MIME type and holds one detector for the process.
 * Magic owns the parsed rules and lends them to a fresh MagicContext per call, so the results of
 * one body never reach the next. Statics builds its detector on first use.
 */
#include "web/engine/contenttype/magic.h"

#include "web/engine/contenttype/magic_rules.h"
#include "web/engine/exception.h"

namespace ZTK {

namespace {

constexpr const char* kDefaultMagicFile = "magic.mime";

} // namespace

struct Magic::Impl {
    explicit Impl(const std::string& path) : fileType(path) {}
    FileTypeImpl fileType;
};

Magic::Magic(const char* path)
    : impl_(std::make_unique<Impl>(path == nullptr || *path == '\0' ? kDefaultMagicFile : path)) {}

Magic::~Magic() = default;

std::string Magic::type(const char* encoding, const char* bytes, std::size_t count) const {
    MagicContext context;
    context.rules = &impl_->fileType.rules();
    context.encoding = encoding;
    const int result =
        tryit(context, reinterpret_cast<const unsigned char*>(bytes), count, Decoding::FirstCall);
    // 1 means a rule or text test decided, 2 text without high bits, 3 other data, 4 nothing
    // inflated.
    switch (result) {
    case 1:
        // A rule that printed nothing still decided: the body is data of no named kind.
        return context.results.empty() ? "application/octet-stream" : context.results.front();
    case 2:
        return "text/plain";
    case 4:
        return "compressed_error";
    default:
        return "application/octet-stream";
    }
}

Statics& Statics::getStatics() {
    static Statics statics;
    return statics;
}

Statics::Statics() : magic_(std::make_unique<Magic>(nullptr)) {}

Statics::~Statics() = default;

Magic& Statics::magic() {
    if (!magic_) {
        throw WebEngineException("Magic not configured");
    }
    return *magic_;
}

bool Statics::hasMagic() const {
    return magic_ != nullptr;
}

void Statics::setMagicPath(const char* path) {
    // The old detector goes first, so after a failure magic() raises instead of answering by the
    // former rules.
    magic_.reset();
    try {
        magic_ = std::make_unique<Magic>(path);
    } catch (const WebEngineException&) {
    }
}

} // namespace ZTK
