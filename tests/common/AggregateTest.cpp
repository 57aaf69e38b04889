// Aggregate and Iterator: ownership (what is deleted and what is handed
// back), bounds of item, detach of the first occurrence, cursor movement, and
// attach / detach / item from several threads.
#include "common/Aggregate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Iterator.h"

using VESK::Common::Aggregate;
using VESK::Common::Iterator;
using VESK::Common::Object;

namespace {

// Counts its destructions and toString calls.
class Probe : public Object {
public:
    // The counter and the text are borrowed and must outlive the probe, since the destructor
    // writes to the counter. Without shown, toString records nothing.
    Probe(std::string id, int* deleted, std::string* shown = nullptr)
        : Object(std::move(id)), m_deleted(deleted), m_shown(shown) {}
    ~Probe() override { ++*m_deleted; }
    void toString() override {
        if (m_shown != nullptr) *m_shown += getId() + ";";
    }

private:
    int* m_deleted;
    std::string* m_shown;
};

}  // namespace

TEST(AggregateTest, DestructorDeletesWhatItStillHolds) {
    int deleted = 0;
    Probe* kept = new Probe("kept", &deleted);
    Probe* detached = new Probe("detached", &deleted);
    {
        // The inner scope ends the collection's life before the count is checked.
        Aggregate aggregate;
        aggregate.attach(kept);
        aggregate.attach(detached);
        aggregate.attach(new Probe("third", &deleted));
        aggregate.detach(detached);
        EXPECT_EQ(2, aggregate.size());
    }
    // Three were attached and one detached, so the destructor accounts for two.
    EXPECT_EQ(2, deleted);
    delete detached;  // detach handed it back to us
    EXPECT_EQ(3, deleted);
}

TEST(AggregateTest, ClearForgetsWithoutDeletingAndClearAllObjectDeletes) {
    int deleted = 0;
    std::vector<std::unique_ptr<Probe>> owned;
    Aggregate aggregate;
    for (int i = 0; i < 3; ++i) {
        // The vector owns these probes while the collection only borrows them. If clear kept its
        // pointers, clearAllObject below would delete them and the vector would delete them again.
        owned.emplace_back(new Probe("p" + std::to_string(i), &deleted));
        aggregate.attach(owned.back().get());
    }
    aggregate.clear();
    EXPECT_EQ(0, aggregate.size());
    EXPECT_EQ(0, deleted);

    for (int i = 0; i < 4; ++i) aggregate.attach(new Probe("q", &deleted));
    aggregate.clearAllObject();
    // Exactly the four new probes; the three borrowed ones are still alive in the vector.
    EXPECT_EQ(4, deleted);
    EXPECT_EQ(0, aggregate.size());
    EXPECT_EQ(nullptr, aggregate.item(0));
}

TEST(AggregateTest, ItemOutsideRangeIsNullAndNullIsNeverAttached) {
    int deleted = 0;
    Aggregate aggregate;
    aggregate.attach(nullptr);
    EXPECT_EQ(0, aggregate.size());
    Probe* a = new Probe("a", &deleted);
    aggregate.attach(a);
    // With one element held, 1 is the first index past the end. The smallest int is written as a
    // subtraction because 2147483648 does not fit an int literal.
    for (int i : {-1, 1, 2, -2147483647 - 1, 2147483647}) EXPECT_EQ(nullptr, aggregate.item(i)) << i;
    EXPECT_EQ(a, aggregate.item(0));
    aggregate.detach(nullptr);
    // The stack object counts separately, so its own destruction does not mix with the count of
    // the attached probe.
    int otherDeleted = 0;
    Probe absent("absent", &otherDeleted);
    aggregate.detach(&absent);
    EXPECT_EQ(1, aggregate.size());
}

TEST(AggregateTest, DetachOfPointerHeldTwiceRemovesOnlyTheFirstAndKeepsOrder) {
    int deleted = 0;
    Probe a("a", &deleted), b("b", &deleted), c("c", &deleted);
    Aggregate aggregate;
    // The casts give the list one element type. The order is a, b, c, b, so removing the first b
    // leaves a, c, b, while removing the last would leave a, b, c.
    for (Object* o : {static_cast<Object*>(&a), static_cast<Object*>(&b), static_cast<Object*>(&c),
                      static_cast<Object*>(&b)})
        aggregate.attach(o);
    aggregate.detach(&b);
    ASSERT_EQ(3, aggregate.size());
    EXPECT_EQ(&a, aggregate.item(0));
    EXPECT_EQ(&c, aggregate.item(1));
    EXPECT_EQ(&b, aggregate.item(2));
    aggregate.clear();  // stack objects: not the collection's to delete
}

TEST(AggregateTest, IteratorWalksInOrderAndMovesToEnds) {
    int deleted = 0;
    std::string shown;
    Aggregate aggregate;
    for (const char* id : {"x", "y", "z"}) aggregate.attach(new Probe(id, &deleted, &shown));
    // The caller owns the iterator and releases it; the unique_ptr does so before the collection
    // goes, being declared later.
    std::unique_ptr<Iterator> it(aggregate.createIterator());
    std::string walked;
    while (it->hasNext()) walked += it->next()->getId();
    EXPECT_EQ("xyz", walked);
    // Past the end next yields null, and first can still rewind the cursor afterwards.
    EXPECT_EQ(nullptr, it->next());
    it->first();
    EXPECT_TRUE(it->hasNext());
    EXPECT_EQ("x", it->next()->getId());
    // The cursor goes onto the last element, not behind it, so one more next delivers z.
    it->last();
    EXPECT_EQ("z", it->next()->getId());
    EXPECT_FALSE(it->hasNext());

    aggregate.showAll();
    EXPECT_EQ("x;y;z;", shown);

    Aggregate empty;
    std::unique_ptr<Iterator> none(empty.createIterator());
    EXPECT_FALSE(none->hasNext());
    EXPECT_EQ(nullptr, none->next());
}

// Each thread attaches 2000 objects and takes back every second one, so the totals are exact
// whatever the interleaving.
TEST(AggregateTest, AttachDetachAndItemFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> deleted{0};
    class Counted : public Object {
    public:
        explicit Counted(std::atomic<int>* d) : m_d(d) {}
        ~Counted() override { m_d->fetch_add(1); }
        void toString() override {}

    private:
        std::atomic<int>* m_d;
    };
    Aggregate aggregate;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                Counted* mine = new Counted(&deleted);
                aggregate.attach(mine);
                // Other threads may change the size between the two calls, so the index can be
                // stale. The result is ignored and must not be dereferenced, because its owner may
                // already have deleted it.
                aggregate.item(aggregate.size() - 1);
                if (i % 2 == 0) {
                    // Detach comes before delete; otherwise the collection would keep a dangling
                    // pointer that clearAllObject deletes again.
                    aggregate.detach(mine);
                    delete mine;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads with 1000 odd rounds each leave 4000 objects.
    EXPECT_EQ(kThreads * kRounds / 2, aggregate.size());
    aggregate.clearAllObject();
    // 4000 deleted by the threads plus 4000 by clearAllObject make 8000.
    EXPECT_EQ(kThreads * kRounds, deleted.load());
}
