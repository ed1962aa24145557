// The engine's verdicts over a generated corpus against a plain matcher written here, which tries
// every signature at every offset: whatever the engine does to skip bytes quickly, it must find
// exactly what the plain matcher finds.
#include "outside/orvex/tests/engine_fixture.h"
#include "outside/orvex/tests/zip_builder.h"

#include <algorithm>
#include <random>

namespace orvex::testing {
namespace {

struct PlainPattern {
    std::string name;
    std::string bytes;
    std::vector<bool> fixed;
    bool anchoredStart = false;
    bool anchoredEnd = false;

    std::string signatureLine() const {
        std::string hex;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            hex += fixed[i] ? dataset::hex(bytes.substr(i, 1)) : "??";
        }
        return "threat|" + name + "|pattern:" + (anchoredStart ? "^" : "") + hex +
               (anchoredEnd ? "$" : "") + "|";
    }

    bool matchesAt(const std::string& content, std::size_t at) const {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (fixed[i] && content[at + i] != bytes[i]) {
                return false;
            }
        }
        return true;
    }

    bool foundIn(const std::string& content) const {
        if (content.size() < bytes.size()) {
            return false;
        }
        const std::size_t last = content.size() - bytes.size();
        if (anchoredStart || anchoredEnd) {
            return (!anchoredStart || !anchoredEnd || last == 0) &&
                   matchesAt(content, anchoredStart ? 0 : last);
        }
        // Every place its first fixed byte occurs, then the whole pattern there.
        const std::size_t first =
            static_cast<std::size_t>(std::find(fixed.begin(), fixed.end(), true) - fixed.begin());
        for (std::size_t at = content.find(bytes[first], first); at != std::string::npos;
             at = content.find(bytes[first], at + 1)) {
            if (at - first > last) {
                return false;
            }
            if (matchesAt(content, at - first)) {
                return true;
            }
        }
        return false;
    }
};

struct PlainHash {
    std::string name;
    std::string content;
};

class Corpus {
  public:
    explicit Corpus(unsigned seed) : random_(seed) {}

    // Patterns of 5 to 64 bytes (a few up to 256) with wildcards, some with their longest fixed
    // run far from the start, some anchored.
    std::vector<PlainPattern> patterns(int count) {
        std::vector<PlainPattern> made;
        for (int i = 0; i < count; ++i) {
            PlainPattern pattern;
            pattern.name = "Corpus.Pattern." + std::to_string(i);
            const std::size_t size = i % 25 == 0 ? pick(100, 256) : pick(5, 64);
            pattern.bytes = bytes(size);
            pattern.fixed.assign(size, true);
            for (std::size_t at = 0; at < size; ++at) {
                pattern.fixed[at] = pick(0, 99) >= 20;
            }
            const std::size_t keyAt = pick(0, size - 4);
            std::fill_n(pattern.fixed.begin() + static_cast<std::ptrdiff_t>(keyAt), 4, true);
            pattern.anchoredStart = i % 17 == 3;
            pattern.anchoredEnd = i % 13 == 5;
            made.push_back(std::move(pattern));
        }
        return made;
    }

    // Random content of size bytes, with up to three patterns written in it (wildcards filled at
    // random), or near misses of them (one fixed byte changed).
    std::string content(std::size_t size, const std::vector<PlainPattern>& patterns) {
        std::string made = bytes(size);
        const std::size_t inserts = pick(0, 1) == 0 ? 0 : pick(1, 3);
        for (std::size_t i = 0; i < inserts; ++i) {
            const PlainPattern& pattern = patterns[pick(0, patterns.size() - 1)];
            if (pattern.bytes.size() > size) {
                continue;
            }
            std::string written = bytes(pattern.bytes.size());
            for (std::size_t at = 0; at < written.size(); ++at) {
                if (pattern.fixed[at]) {
                    written[at] = pattern.bytes[at];
                }
            }
            if (pick(0, 4) == 0) {
                written[pick(0, written.size() - 1)] ^= 0x20;
            }
            const std::size_t last = size - written.size();
            const std::size_t choice = pick(0, 3);
            const std::size_t at = choice == 0 ? 0 : choice == 1 ? last : pick(0, last);
            made.replace(at, written.size(), written);
        }
        return made;
    }

    std::size_t pick(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }

  private:
    std::string bytes(std::size_t size) {
        std::string made(size, '\0');
        for (char& byte : made) {
            byte = static_cast<char>(random_() & 0xff);
        }
        return made;
    }

    std::mt19937_64 random_;
};

std::vector<std::string> plainVerdict(const std::string& content,
                                      const std::vector<PlainPattern>& patterns,
                                      const std::vector<PlainHash>& hashes) {
    std::vector<std::string> names;
    for (const PlainPattern& pattern : patterns) {
        if (pattern.foundIn(content)) {
            names.push_back(pattern.name);
        }
    }
    for (const PlainHash& hash : hashes) {
        if (hash.content == content) {
            names.push_back(hash.name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct CorpusShape {
    int patterns;
    int files;
};

// Many patterns are found through the engine's key filter, a few through their keys alone.
class MatchingCorpus : public EngineTest, public ::testing::WithParamInterface<CorpusShape> {};

INSTANTIATE_TEST_SUITE_P(Shapes, MatchingCorpus,
                         ::testing::Values(CorpusShape{200, 10000}, CorpusShape{3, 3000}),
                         [](const ::testing::TestParamInfo<CorpusShape>& shape) {
                             return std::to_string(shape.param.patterns) + "Patterns";
                         });

TEST_P(MatchingCorpus, EngineFindsWhatAPlainMatcherFinds) {
    const int kFiles = GetParam().files;
    constexpr std::size_t kFirstReadSize = 256 * 1024; // where the engine's second read starts
    Corpus corpus(71);
    const std::vector<PlainPattern> patterns = corpus.patterns(GetParam().patterns);

    // Mostly small files, some shorter than any key, some around the seam between two reads.
    std::vector<std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        std::size_t size = 0;
        if (i % 250 == 0) {
            size = kFirstReadSize + corpus.pick(0, 600) - 300;
        } else if (i % 10 == 0) {
            size = corpus.pick(0, 16);
        } else {
            size = corpus.pick(17, 8000);
        }
        contents.push_back(corpus.content(size, patterns));
    }
    std::vector<PlainHash> hashes;
    for (int i = 1; i < kFiles; i += 997) {
        hashes.push_back({"Corpus.Hash." + std::to_string(i), contents[i]});
    }

    dataset::DataFile file{"corpus.jdf", "", "", {}};
    for (const PlainPattern& pattern : patterns) {
        file.signatures.push_back(pattern.signatureLine());
    }
    for (const PlainHash& hash : hashes) {
        file.signatures.push_back("threat|" + hash.name +
                                  "|sha256:" + std::to_string(hash.content.size()) + ":" +
                                  dataset::sha256Hex(hash.content) + "|");
    }
    dataset::Description description;
    description.files.push_back(file);
    ASSERT_EQ(install(description), ORVEX_S_OK);
    ASSERT_EQ(engine_.set("GZip", "1"), ORVEX_S_OK);

    int detected = 0;
    int differing = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::vector<std::string> expected = plainVerdict(contents[i], patterns, hashes);
        // The large files also arrive as a gzip member, in the pieces inflating hands over.
        const bool packed = contents[i].size() > kFirstReadSize / 2;
        const ScanOutcome outcome =
            scanFile(writeFile("corpus", packed ? gzip(contents[i]) : contents[i]));
        std::vector<std::string> found = outcome.names();
        std::sort(found.begin(), found.end());
        detected += expected.empty() ? 0 : 1;
        const ORVEX_RESULT verdict = expected.empty() ? ORVEX_S_OK : ORVEX_S_THREAT;
        if (found != expected || outcome.result != verdict) {
            ++differing;
            ADD_FAILURE() << "file " << i << " of " << contents[i].size() << " bytes: expected "
                          << ::testing::PrintToString(expected) << ", engine found "
                          << ::testing::PrintToString(found);
            ASSERT_LT(differing, 10) << "giving up";
        }
    }
    // The corpus must really hold both kinds of file.
    EXPECT_GT(detected, kFiles / 4);
    EXPECT_LT(detected, kFiles * 3 / 4);
}

} // namespace
} // namespace orvex::testing
