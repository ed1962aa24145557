/*
 * Pins down the exact text of the data file listing, spaces and line ends included. Files are
 * added with a path and a state; the listing drops the directory, groups the names by state and
 * sorts them within a group. The four groups come out in a fixed order: failed, in use, outdated,
 * incompatible. A group without files still gives its closing line end, so the expected strings
 * contain bare "\n" for the empty ones.
 */
#include "outside/scankit/jdf_lister.h"

#include <gtest/gtest.h>
#include <string>

namespace scankit {
namespace {

const std::string kFailed = std::string(kJDFFailedTitle) + "\n";
const std::string kInUse = std::string(kJDFInUseTitle) + "\n";
const std::string kOutdated = std::string(kJDFOutdatedTitle) + "\n";
const std::string kIncompatible = std::string(kJDFIncompatibleTitle) + "\n";

TEST(KVQJDFListerTest, EmptyListerListsFourEmptyBlocks) {
    // An empty group loses its title as well, leaving one "\n" for each of the four.
    EXPECT_EQ(KVQJDFLister::create()->getSortedJDFListing(), "\n\n\n\n");
}

TEST(KVQJDFListerTest, MixedSetIsGroupedByStateAndSortedWithinGroups) {
    KVQJDFLister lister;
    lister.addJDF("/Library/Tavrel Anti-Virus/JDF/zeta.jdf", kJDFStateInUse);
    // State 1 here and state 7 below have no named constant in this test; both land in the failed
    // group.
    lister.addJDF("broken.jdf", 1);
    lister.addJDF("/x/old.jdf", kJDFStateOutdated);
    lister.addJDF("/x/Alpha.jdf", kJDFStateInUse);
    lister.addJDF("/x/future.jdf", kJDFStateIncompatible);
    lister.addJDF("/x/lost.jdf", 7);
    lister.addJDF("/x/beta.jdf", kJDFStateInUse);
    // Names are right-aligned to 12 characters and followed by two spaces. This one is longer, so
    // it is printed whole and pushes the rest of its row along.
    lister.addJDF("/x/a-very-long-data-file-name.jdf", kJDFStateInUse);

    // Plain byte order: upper case before lower case.
    EXPECT_EQ(lister.getSortedJDFListing(),
              kFailed + "\t  broken.jdf      lost.jdf  \n" + //
                  kInUse +
                  "\t   Alpha.jdf  a-very-long-data-file-name.jdf      beta.jdf  " //
                  "    zeta.jdf  \n" +                                             //
                  kOutdated +
                  "\t     old.jdf  \n" + //
                  kIncompatible + "\t  future.jdf  \n");
}

TEST(KVQJDFListerTest, RowsHoldNineNames) {
    struct Case {
        int files;
        std::string rows;
    };
    const std::string nine = "\t       a.jdf         b.jdf         c.jdf         d.jdf  "
                             "       e.jdf         f.jdf         g.jdf         h.jdf  "
                             "       i.jdf  \n";
    const Case cases[] = {
        // A full last row ends with its own "\n", so the block shows an empty line.
        {9, nine + "\n"},
        {10, nine + "\t       j.jdf  \n"},
    };
    for (const Case& c : cases) {
        KVQJDFLister lister;
        // Added from last to first, so the rows come out right only if the lister sorts.
        for (int index = c.files - 1; index >= 0; --index) {
            lister.addJDF(std::string(1, static_cast<char>('a' + index)) + ".jdf", kJDFStateInUse);
        }
        // The leading "\n" is the empty failed group, the last two are the outdated and
        // incompatible ones.
        EXPECT_EQ(lister.getSortedJDFListing(), "\n" + kInUse + c.rows + "\n\n") << c.files;
    }
}

TEST(KVQJDFListerTest, ClearForgetsEveryGroup) {
    KVQJDFLister lister;
    lister.addJDF("a.jdf", kJDFStateInUse);
    lister.addJDF("b.jdf", kJDFStateOutdated);
    lister.addJDF("c.jdf", kJDFStateIncompatible);
    // One file is now in each of the four groups, so a group that clear() missed would show in the
    // listing.
    lister.addJDF("d.jdf", 1);
    lister.clear();
    lister.addJDF("e.jdf", kJDFStateInUse);
    EXPECT_EQ(lister.getSortedJDFListing(), "\n" + kInUse + "\t       e.jdf  \n\n\n");
}

} // namespace
} // namespace scankit
