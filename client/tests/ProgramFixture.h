// A test of the program started in process, with its file list and document views at hand.
#pragma once

#include <gtest/gtest.h>

#include "client/DocumentPane.h"
#include "client/KdlTreeView.h"
#include "client/RowListView.h"
#include "client/tests/KdlTestSupport.h"

namespace kdltest {

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        BeforeStart();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(program.Start());
        views = DocumentViewsOf(*program.app);
        ASSERT_TRUE(views);
        list = &views->list;
        tree = &views->tree;
        pane = &views->pane;
    }
    void TearDown() override
    {
        views.reset();
        program.app.reset();
    }
    // What the service needs before the program meets it.
    virtual void BeforeStart() {}

    Program program;
    std::unique_ptr<kdl::DocumentViews> views;
    kdl::CRowListView* list = nullptr;
    kdl::CKdlTreeView* tree = nullptr;
    kdl::SimpleBrowser_Dialog* pane = nullptr;
};

}  // namespace kdltest
