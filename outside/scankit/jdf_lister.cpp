/*
 * Sorts file names into four lists by load state and prints them as titled blocks of aligned
 * columns. Adding only appends, so names stay in arrival order until a listing is requested, and
 * that request sorts the member lists themselves. Duplicates are kept, and the lists grow until
 * clear is called.
 */
#include "outside/scankit/jdf_lister.h"

#include <algorithm>

namespace scankit {

namespace {

constexpr std::size_t kNamesPerRow = 9;
constexpr std::size_t kNameWidth = 12;

std::string_view lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void appendBlock(std::string& listing, std::string_view title, std::vector<std::string>& names) {
    // An empty list prints no title, only the newline at the end of this function.
    if (!names.empty()) {
        std::sort(names.begin(), names.end());
        listing += title;
        listing += '\n';
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (index % kNamesPerRow == 0) {
                listing += '\t';
            }
            const std::string& name = names[index];
            if (name.size() < kNameWidth) {
                // Pads on the left: a name of 8 characters gets 4 spaces. The check above keeps
                // the unsigned subtraction from wrapping for longer names.
                listing.append(kNameWidth - name.size(), ' ');
            }
            listing += name;
            listing += "  ";
            if (index % kNamesPerRow == kNamesPerRow - 1) {
                listing += '\n';
            }
        }
    }
    // Ends a row that is not full. After exactly nine names the row has already ended, so this
    // newline leaves a blank line.
    listing += '\n';
}

} // namespace

std::shared_ptr<KVQJDFLister> KVQJDFLister::create() {
    return std::make_shared<KVQJDFLister>();
}

void KVQJDFLister::clear() {
    jdfListSuccess_.clear();
    jdfListOld_.clear();
    jdfListInvalid_.clear();
    jdfListFailed_.clear();
}

void KVQJDFLister::addJDF(std::string_view path, std::uint32_t type) {
    std::string name(lastComponent(path));
    switch (type) {
    case kJDFStateInUse:
        jdfListSuccess_.push_back(std::move(name));
        break;
    case kJDFStateOutdated:
        jdfListOld_.push_back(std::move(name));
        break;
    case kJDFStateIncompatible:
        jdfListInvalid_.push_back(std::move(name));
        break;
    default:
        // States without a constant land here too, so an unknown state is listed as a failure and
        // not dropped.
        jdfListFailed_.push_back(std::move(name));
        break;
    }
}

std::string KVQJDFLister::getSortedJDFListing() {
    std::string listing;
    appendBlock(listing, kJDFFailedTitle, jdfListFailed_);
    appendBlock(listing, kJDFInUseTitle, jdfListSuccess_);
    appendBlock(listing, kJDFOutdatedTitle, jdfListOld_);
    appendBlock(listing, kJDFIncompatibleTitle, jdfListInvalid_);
    return listing;
}

std::vector<std::string> KVQJDFLister::inUseThenOutdated() const {
    std::vector<std::string> names = jdfListSuccess_;
    names.insert(names.end(), jdfListOld_.begin(), jdfListOld_.end());
    return names;
}

} // namespace scankit
