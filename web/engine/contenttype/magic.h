// Content type detection: ZTK::Magic answers, from the first bytes of a body and its HTTP
// content-encoding name, the body's MIME type, by the rules of one magic file and a few text
// tests; "gzip" and "deflate" bodies are inflated first. ZTK::Statics holds the process's one
// detector, which the daemon points at its magic file at start.
//
//     ZTK::Statics::getStatics().setMagicPath("/…/Contents/Resources/magic.mime");
//     std::string type = ZTK::Statics::getStatics().magic().type("gzip", bytes, count);
//
// Answers: the first text the matching rule or text test printed ("application/octet-stream"
// when it printed none), "text/plain" for other 7-bit text, "application/octet-stream" for other
// data, "compressed_error" for a compressed body of which nothing could be inflated.
// Bounds: see web/engine/contenttype/magic_rules.h (a compressed body is inflated up to 64 KiB).
// Threads: the detector has no locks; one thread uses it (the daemon's main thread).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ZTK {

class Magic {
  public:
    // Reads the magic file at path; null or empty reads "magic.mime" in the current folder.
    explicit Magic(const char* path);
    ~Magic();
    Magic(const Magic&) = delete;
    Magic& operator=(const Magic&) = delete;

    // encoding may be null.
    std::string type(const char* encoding, const char* bytes, std::size_t count) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

class Statics {
  public:
    static Statics& getStatics();

    // Raises WebEngineException "Magic not configured" when there is no detector.
    Magic& magic();
    bool hasMagic() const;
    // Replaces the detector with one read from path; when building it fails there is none, and a
    // failure other than WebEngineException passes on.
    void setMagicPath(const char* path);

  private:
    Statics();
    ~Statics();

    std::unique_ptr<Magic> magic_;
};

} // namespace ZTK
