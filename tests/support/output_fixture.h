// The set-up shared by the reader, parser and stand-in tests: two clients,
// the work done on the second so that a wrong index shows, fresh totals, and
// messages going to the window double at the chosen levels.
#ifndef OUTPUT_FIXTURE_H
#define OUTPUT_FIXTURE_H

#include <gtest/gtest.h>

#include "recorder.h"

class OutputTest : public ::testing::Test
{
  protected:
    int idx = -1;

    explicit OutputTest(int mask) : mask_(mask) {}

    void SetUp() override
    {
        qv_client_reset_table();
        int first = -1;
        ASSERT_EQ(qv_client_new(&first), QV_RC_OK);
        ASSERT_EQ(qv_client_new(&idx), QV_RC_OK);
        ASSERT_EQ(idx, 1);
        qvlog_attached = 1;
        setdbgflags = mask_;
        qvutil_reset_mask();
        total_complete = 0;
        total_cpu = 0;
        session_complete = 0;
        qvrec_on = true;
        qvrec_reset();
    }

    void TearDown() override
    {
        qv_client_reset_table();
        qvlog_attached = 0;
        setdbgflags = 31;
        qvutil_reset_mask();
        qvrec_reset();
    }

  private:
    int mask_;
};

#endif
