// The engine's list of work waiting for the end of a libcurl call: each link
// listed once whatever it waits for, each kind taken in the order noted, and
// a walk that survives the changes its own work makes to the list.
#include "engine/pending_work.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<pending_link*> take_all(pending_list& list, pending_work work) {
    std::vector<pending_link*> taken;
    pending_walk walk(list, work);
    while (pending_link* link = walk.next()) taken.push_back(link);
    return taken;
}

TEST(PendingWork, EachLinkIsListedOnceAndEachKindTakenInTheOrderNoted) {
    pending_list list;
    pending_link a, b;
    pending_note(list, a, pending_work::frames_to_write);
    pending_note(list, b, pending_work::stream_ended);
    pending_note(list, a, pending_work::frames_to_write);  // already waiting: nothing more
    pending_note(list, a, pending_work::stream_ended);     // a moves behind b
    EXPECT_EQ(pending_count(list, pending_work::frames_to_write), 1);
    EXPECT_EQ(pending_count(list, pending_work::stream_ended), 2);
    EXPECT_EQ(list.first, &b);
    EXPECT_EQ(list.last, &a);

    EXPECT_EQ(take_all(list, pending_work::frames_to_write), std::vector<pending_link*>{&a});
    EXPECT_TRUE(pending_has(a, pending_work::stream_ended)) << "other work stays";
    EXPECT_EQ(take_all(list, pending_work::stream_ended), (std::vector<pending_link*>{&b, &a}));
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(a.work, 0);

    // A link forgotten with work of several kinds leaves at once.
    pending_note(list, b, pending_work::unwatchable);
    pending_note(list, b, pending_work::reset_queued);
    pending_forget(list, b);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(pending_count(list, pending_work::unwatchable) + pending_count(list, pending_work::reset_queued), 0);
}

// While a walk runs its work for one link, that work may end the next link's
// transfer (forgotten), note new links, or note the same kind again on the
// link it is handling: the walk visits each link that still waits, once per note.
TEST(PendingWork, AWalkSurvivesTheChangesItsWorkMakes) {
    pending_list list;
    pending_link a, b, c, d;
    for (pending_link* link : {&a, &b, &c}) pending_note(list, *link, pending_work::frames_to_write);
    pending_note(list, b, pending_work::stream_ended);  // b moves to the end: a, c, b

    std::vector<pending_link*> visited;
    {
        pending_walk walk(list, pending_work::frames_to_write);
        while (pending_link* link = walk.next()) {
            visited.push_back(link);
            if (visited.size() == 1) {
                pending_forget(list, c);  // the link the walk was to visit next
                pending_note(list, d, pending_work::frames_to_write);
                pending_note(list, a, pending_work::frames_to_write);
            }
        }
    }
    EXPECT_EQ(visited, (std::vector<pending_link*>{&a, &b, &d, &a}));
    EXPECT_EQ(pending_count(list, pending_work::frames_to_write), 0);
    EXPECT_EQ(take_all(list, pending_work::stream_ended), std::vector<pending_link*>{&b});
    EXPECT_EQ(list.first, nullptr);

    // The last link noting its work again, when the walk has nowhere left to go.
    visited.clear();
    pending_note(list, c, pending_work::frames_to_write);
    {
        pending_walk walk(list, pending_work::frames_to_write);
        while (pending_link* link = walk.next()) {
            visited.push_back(link);
            if (visited.size() == 1) pending_note(list, c, pending_work::frames_to_write);
        }
    }
    EXPECT_EQ(visited, (std::vector<pending_link*>{&c, &c}));
}

}  // namespace
