// Who goes first: trees, parents and nodes destroyed, removed and moved in
// every order an integrator meets. Each row ends with the world checked by
// Validate and a whole-world query compared with the nodes it should hold;
// the sanitizer build runs the same rows, so a use after free is a failure.

#include "TestNodes.h"

#include <octree-engine/common/Log.h>
#include <octree-engine/octree/Query.h>

#include <functional>
#include <set>

namespace
{

// Collects the library's messages for the lifetime of the object.
struct LogCapture
{
    struct Line
    {
        LogLevel level;
        std::string source, text;
    };
    std::vector<Line> lines;
    LogHandler m_previous;
    void* m_previousUser;

    LogCapture()
    {
        m_previous = GetLogHandler(&m_previousUser);
        SetLogHandler(
            [](LogLevel level, const char* source, const char* text, void* user) {
                static_cast<LogCapture*>(user)->lines.push_back({level, source, text});
            },
            this);
    }
    ~LogCapture() { SetLogHandler(m_previous, m_previousUser); }
    int Count(LogLevel level) const
    {
        int n = 0;
        for (const Line& line : lines)
            n += line.level == level;
        return n;
    }
};

const Vec3 EVERYWHERE_MIN(-1e30f, -1e30f, -1e30f), EVERYWHERE_MAX(1e30f, 1e30f, 1e30f);

// A world tree, split by a query, and the nodes it should hold.
struct World
{
    std::unique_ptr<Octree> root{new Octree(nullptr)};
    std::vector<std::unique_ptr<Node>> nodes;
    std::set<Node*> held; // what a whole-world query must return

    World()
    {
        for (int i = 0; i < 300; ++i)
        {
            nodes.emplace_back(new Node());
            Node* n = nodes.back().get();
            n->m_pos = Vec3((float)(i * 37 % 200) - 100, (float)(i * 91 % 200) - 100, (float)(i % 3));
            n->m_radius = 1 + (float)(i % 4);
            root->Insert(n);
            held.insert(n);
        }
        std::vector<Node*> ignored;
        FindNodesInBox(root.get(), EVERYWHERE_MIN, EVERYWHERE_MAX, ignored); // splits
    }

    // A node held by a cell below the root. With `alone`, the other nodes of
    // a leaf are taken out of the world first, so that removing the one
    // returned prunes its cell.
    Node* Deep(bool alone)
    {
        for (const auto& n : nodes)
        {
            Octree* cell = n->ListingCell();
            if (!cell || cell == root.get() || (alone && cell->m_issplit))
                continue;
            if (alone)
            {
                std::vector<Node*> others = cell->m_nodes.Sorted();
                for (Node* other : others)
                {
                    if (other != n.get())
                    {
                        EXPECT_TRUE(cell->Remove(other));
                        held.erase(other);
                    }
                }
            }
            return n.get();
        }
        return nullptr;
    }

    void Check(const char* when)
    {
        SCOPED_TRACE(when);
        EXPECT_VALID(*root);
        std::vector<Node*> found;
        FindNodesInBox(root.get(), EVERYWHERE_MIN, EVERYWHERE_MAX, found);
        std::multiset<Node*> seen(found.begin(), found.end());
        EXPECT_EQ(std::multiset<Node*>(held.begin(), held.end()), seen);
        for (Node* n : held)
            EXPECT_EQ(1, n->CellCount());
    }
};

struct OwnershipRow
{
    const char* name;
    std::function<void(World&)> run;
};

const OwnershipRow ROWS[] = {
    {"tree first",
     [](World& w) {
         w.root.reset(); // every node outlives the tree
         for (const auto& n : w.nodes)
         {
             EXPECT_EQ(nullptr, n->m_cell);
             EXPECT_EQ(nullptr, n->ListingCell());
             EXPECT_EQ(0, n->CellCount());
             if (n->m_cell) // the clean-up of an owner, safe in either order
                 n->m_cell->Remove(n.get());
         }
         // The same nodes go into a new tree without a word.
         LogCapture log;
         w.root.reset(new Octree(nullptr));
         for (Node* n : w.held)
             EXPECT_NE(nullptr, w.root->Insert(n));
         EXPECT_TRUE(log.lines.empty());
     }},
    {"parent first",
     [](World& w) {
         // A parent with enough children for its own octree to divide.
         Node* parent = new Node();
         std::vector<Node*> children;
         for (int i = 0; i < 40; ++i)
         {
             Node* c = w.nodes[i].get();
             EXPECT_TRUE(c->ListingCell()->Remove(c));
             w.held.erase(c);
             parent->AddChild("c" + std::to_string(i), c);
             children.push_back(c);
         }
         Node* replaced = w.nodes[40].get(); // replaced under its name: still indexed
         EXPECT_TRUE(replaced->ListingCell()->Remove(replaced));
         w.held.erase(replaced);
         parent->AddChild("c0", replaced);
         parent->AddChild("c0", children[0]);
         parent->m_octree->Prepare();
         ASSERT_TRUE(parent->m_octree->m_issplit);
         delete parent;
         children.push_back(replaced);
         LogCapture log;
         for (Node* c : children)
         {
             EXPECT_EQ(nullptr, c->m_parent);
             EXPECT_EQ(nullptr, c->m_cell);
             c->SetPosition(c->m_pos + Vec3(1, 1, 0)); // would report to the destroyed parent
             EXPECT_NE(nullptr, w.root->Insert(c));
             w.held.insert(c);
         }
         EXPECT_TRUE(log.lines.empty());
     }},
    {"two trees",
     [](World& w) {
         Octree other(nullptr);
         Node* n = w.Deep(false);
         ASSERT_NE(nullptr, n);
         Octree* cell = n->ListingCell();
         LogCapture log;
         EXPECT_EQ(nullptr, other.Insert(n));
         ASSERT_EQ(1u, log.lines.size());
         EXPECT_EQ(LOG_WARNING, log.lines[0].level);
         EXPECT_EQ("octree", log.lines[0].source);
         EXPECT_EQ("Warning: octree " + Address(&other) + " refused node " + Address(n) + ", which cell " +
                       Address(cell) + " already holds",
                   log.lines[0].text);
         EXPECT_EQ(cell, n->m_cell);
         EXPECT_TRUE(other.m_nodes.empty());
         EXPECT_VALID(other);
         // Into its own tree, where it already is: accepted, still once.
         EXPECT_EQ(cell, w.root->Insert(n));
         // Elsewhere in its own tree (moved without a removal): refused.
         Vec3 old = n->m_pos;
         n->m_pos = Vec3(1e6f, 1e6f, 0);
         EXPECT_EQ(nullptr, w.root->Insert(n));
         n->m_pos = old;
         EXPECT_EQ(2u, log.lines.size());
     }},
    {"double remove",
     [](World& w) {
         Node* n = w.Deep(true);
         ASSERT_NE(nullptr, n);
         Octree* cell = n->m_cell;
         EXPECT_TRUE(cell->Remove(n)); // prunes the leaf
         w.held.erase(n);
         EXPECT_EQ(nullptr, n->ListingCell());
         LogCapture log;
         // Removed again, from the root: one warning, false, nothing else.
         EXPECT_FALSE(w.root->Remove(n));
         EXPECT_EQ(1, log.Count(LOG_WARNING));
         // The owner's clean-up by the bookkeeping: a no-op now.
         if (Octree* listing = n->ListingCell())
             listing->Remove(n);
     }},
    {"relocate after a prune",
     [](World& w) {
         Node* n = w.Deep(true);
         ASSERT_NE(nullptr, n);
         n->m_cell->Remove(n); // the leaf is deleted; m_cell designates it still
         LogCapture log;
         EXPECT_FALSE(RelocateNode(*w.root, n, Vec3(3, 3, 0)));
         ASSERT_EQ(2u, log.lines.size());
         EXPECT_EQ("It seems to be in: 0", log.lines[1].text);
         EXPECT_EQ(1, n->CellCount());
         EXPECT_EQ(n->ListingCell(), n->m_cell);
     }},
    {"relocate with a cleared link",
     [](World& w) {
         Node* n = w.Deep(false);
         ASSERT_NE(nullptr, n);
         Octree* cell = n->m_cell;
         n->m_cell = nullptr;
         LogCapture log;
         EXPECT_FALSE(RelocateNode(*w.root, n, Vec3(-3, 4, 0)));
         ASSERT_EQ(2u, log.lines.size());
         EXPECT_EQ("WARNING: Removal of node " + Address(n) + " from 0 failed!", log.lines[0].text);
         EXPECT_EQ("It seems to be in: " + Address(cell), log.lines[1].text);
         // Through the handler, one warning and its explanation as information
         // (Query.h; README's example handler keeps the first alone).
         EXPECT_EQ(LOG_WARNING, log.lines[0].level);
         EXPECT_EQ(LOG_INFO, log.lines[1].level);
         EXPECT_EQ("octree", log.lines[0].source);
         EXPECT_EQ("octree", log.lines[1].source);
         EXPECT_EQ(1, n->CellCount());
         EXPECT_EQ(n->ListingCell(), n->m_cell);
     }},
};

TEST(Ownership, EveryOrderLeavesAValidWorld)
{
    for (const OwnershipRow& row : ROWS)
    {
        SCOPED_TRACE(row.name);
        World w;
        w.Check("before");
        row.run(w);
        w.Check("after");
        // Nodes destroyed before the tree: each leaves its cell.
        w.nodes.clear();
        EXPECT_VALID(*w.root);
        TreeStats stats = GetTreeStats(static_cast<const Octree*>(w.root.get()));
        EXPECT_EQ(0, stats.m_nodes);
        EXPECT_EQ(1, stats.m_cells) << "an emptied tree keeps no cell below its root";
    }
}

// A parent destroyed first: its children forget it, so moving one later
// reports to nobody (it used to call into the destroyed parent).
TEST(Ownership, ChildMovedAfterItsParentIsGone)
{
    Node child;
    auto* parent = new Node();
    parent->AddChild("c", &child);
    delete parent;
    EXPECT_EQ(nullptr, child.m_parent);
    EXPECT_EQ(nullptr, child.m_cell);
    LogCapture log;
    child.SetPosition(Vec3(4, 0, 0));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(0, child.CellCount());
}

// The clean-up README shows, in both orders.
TEST(Ownership, ReadmeCleanUpIsSafeInEitherOrder)
{
    for (bool treeFirst : {false, true})
    {
        SCOPED_TRACE(treeFirst ? "tree first" : "node first");
        auto* root = new Octree(nullptr);
        auto* ship = new Node();
        ship->m_radius = 2;
        root->Insert(ship);
        if (treeFirst)
        {
            delete root;
            root = nullptr;
        }
        if (Octree* cell = ship->ListingCell())
            cell->Remove(ship);
        EXPECT_EQ(nullptr, ship->ListingCell());
        delete ship;
        if (root)
        {
            EXPECT_TRUE(root->m_nodes.empty());
            delete root;
        }
    }
}

} // namespace
