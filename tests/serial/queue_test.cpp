// Ring queues: pure data structure tests, no machine needed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "serial/com.h"
#include "serial/support/com_rig.h"
#include "support/assertion_report.h"

namespace {

// A queue over its own buffer of nSize bytes, with both indices placed at nStart (as if nStart
// bytes had gone through it already).
struct TestQueue {
    explicit TestQueue(int nSize, int nStart = 0) : buffer(static_cast<size_t>(nSize), 0xEE) {
        QUEUEInit(&queue, buffer.data(), nSize);
        queue.nHead = nStart;
        queue.nTail = nStart;
    }
    std::vector<unsigned char> buffer;
    QUEUE queue{};
};

std::vector<unsigned char> Bytes(int nCount, unsigned char nFirst = 1) {
    /* A counting loop rather than std::iota into a sized vector: GCC 12 at -O3 reports a
     * false -Wstringop-overflow on the latter. */
    std::vector<unsigned char> bytes;
    for (int i = 0; i < nCount; ++i) {
        bytes.push_back(static_cast<unsigned char>(nFirst + i));
    }
    return bytes;
}

TEST(Queue, InitRecordsTheBufferWithoutTouchingIt) {
    unsigned char aBuffer[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    QUEUE queue{5, 6, nullptr, 0};
    QUEUEInit(&queue, aBuffer, 8);
    EXPECT_EQ(queue.nHead, 0);
    EXPECT_EQ(queue.nTail, 0);
    EXPECT_EQ(queue.pBuffer, aBuffer);
    EXPECT_EQ(queue.nSize, 8);
    for (unsigned char nByte : aBuffer) {
        EXPECT_EQ(nByte, 7);
    }
}

TEST(Queue, HoldsOneByteLessThanItsBuffer) {
    TestQueue q(256);
    EXPECT_EQ(QUEUECalcFree(&q.queue), 255);
    EXPECT_EQ(QUEUECalcUsed(&q.queue), 0);
    for (int i = 0; i < 255; ++i) {
        unsigned char nByte = static_cast<unsigned char>(i);
        QUEUEPut(&q.queue, &nByte, 1);
    }
    EXPECT_EQ(QUEUECalcFree(&q.queue), 0);
    EXPECT_EQ(QUEUECalcUsed(&q.queue), 255);
    // Full: the head stands one place behind the tail, never on it.
    EXPECT_EQ(q.queue.nHead, 255);
    EXPECT_EQ(q.queue.nTail, 0);
}

// Puts and gets that wrap, end exactly at the buffer's end, or stay inside it.
struct CopyCase {
    const char* pName;
    int nSize;
    int nStart;
    int nCount;
    int nIndexAfter;
    int nAtEnd;  // bytes that land before the buffer's end
};

const CopyCase kCopyCases[] = {
    {"wraps: 2 at the end, 3 at the start", 16, 14, 5, 3, 2},
    {"ends exactly at the buffer's end", 16, 11, 5, 0, 5},
    {"fits inside", 16, 3, 5, 8, 5},
    {"starts at the start", 16, 0, 15, 15, 15},
    {"one byte at the last place", 16, 15, 1, 0, 1},
};

TEST(Queue, PutCopiesInAtMostTwoPieces) {
    for (const CopyCase& c : kCopyCases) {
        SCOPED_TRACE(c.pName);
        TestQueue q(c.nSize, c.nStart);
        std::vector<unsigned char> in = Bytes(c.nCount);
        QUEUEPut(&q.queue, in.data(), c.nCount);
        EXPECT_EQ(q.queue.nHead, c.nIndexAfter);
        EXPECT_EQ(q.queue.nTail, c.nStart);
        for (int i = 0; i < c.nCount; ++i) {
            EXPECT_EQ(q.buffer[static_cast<size_t>((c.nStart + i) % c.nSize)], in[i]) << i;
        }
        // Nothing outside the written range changes.
        int nOutside = c.nSize - c.nCount;
        for (int i = 0; i < nOutside; ++i) {
            EXPECT_EQ(q.buffer[static_cast<size_t>((c.nIndexAfter + i) % c.nSize)], 0xEE);
        }
        EXPECT_EQ(QUEUECalcUsed(&q.queue), c.nCount);
    }
}

TEST(Queue, GetMirrorsPut) {
    for (const CopyCase& c : kCopyCases) {
        SCOPED_TRACE(c.pName);
        TestQueue q(c.nSize, c.nStart);
        std::vector<unsigned char> in = Bytes(c.nCount, 100);
        QUEUEPut(&q.queue, in.data(), c.nCount);
        std::vector<unsigned char> out(static_cast<size_t>(c.nCount) + 1, 0);
        QUEUEGet(&q.queue, out.data(), c.nCount);
        EXPECT_EQ(q.queue.nTail, c.nIndexAfter);
        EXPECT_EQ(q.queue.nHead, c.nIndexAfter);
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + c.nCount), in);
        EXPECT_EQ(out.back(), 0) << "wrote past the count";
        EXPECT_EQ(QUEUECalcUsed(&q.queue), 0);
    }
}

TEST(Queue, UsedPlusFreeIsSizeLessOneAtEveryPosition) {
    const int nSize = 7;
    for (int nStart = 0; nStart < nSize; ++nStart) {
        for (int nCount = 0; nCount < nSize; ++nCount) {
            TestQueue q(nSize, nStart);
            std::vector<unsigned char> in = Bytes(nCount);
            if (nCount > 0) {
                QUEUEPut(&q.queue, in.data(), nCount);
            }
            EXPECT_EQ(QUEUECalcUsed(&q.queue), nCount) << nStart << "+" << nCount;
            EXPECT_EQ(QUEUECalcUsed(&q.queue) + QUEUECalcFree(&q.queue), nSize - 1);
        }
    }
}

TEST(Queue, AdvanceWrapsOnceWithoutCopying) {
    struct {
        int nFrom, nCount, nTo;
    } const kCases[] = {{14, 2, 0}, {14, 3, 1}, {0, 16, 0}, {5, 0, 5}, {3, 4, 7}};
    for (const auto& c : kCases) {
        TestQueue q(16, c.nFrom);
        QUEUEAdvance(&q.queue, &q.queue.nHead, c.nCount);
        EXPECT_EQ(q.queue.nHead, c.nTo) << c.nFrom << "+" << c.nCount;
        EXPECT_EQ(q.queue.nTail, c.nFrom);
        for (unsigned char nByte : q.buffer) {
            EXPECT_EQ(nByte, 0xEE);
        }
    }
    // On the tail, an advance discards.
    TestQueue q(16, 14);
    std::vector<unsigned char> in = Bytes(4);
    QUEUEPut(&q.queue, in.data(), 4);
    QUEUEAdvance(&q.queue, &q.queue.nTail, 3);
    EXPECT_EQ(q.queue.nTail, 1);
    EXPECT_EQ(QUEUECalcUsed(&q.queue), 1);
    unsigned char nByte = 0;
    QUEUEGet(&q.queue, &nByte, 1);
    EXPECT_EQ(nByte, in[3]);
}

TEST(Queue, DetachEmptiesAndHandsTheBufferBack) {
    TestQueue q(32, 10);
    std::vector<unsigned char> in = Bytes(5);
    QUEUEPut(&q.queue, in.data(), 5);
    EXPECT_EQ(QUEUEDetach(&q.queue), q.buffer.data());
    EXPECT_EQ(q.queue.nHead, 0);
    EXPECT_EQ(q.queue.nTail, 0);
    EXPECT_EQ(q.queue.pBuffer, nullptr);
    EXPECT_EQ(q.queue.nSize, 32);
    EXPECT_EQ(QUEUECalcUsed(&q.queue), 0);
}

// The status pairing as the library builds it: capacity N gives a data block of N+1 bytes and
// a status block of 2N+1, so the status queue's counts are exactly twice the data queue's.
TEST(Queue, StatusQueueCountsAreTwiceTheDataQueue) {
    const int nCapacity = 10;
    TestQueue data(nCapacity + 1, 4);
    TestQueue stat(2 * nCapacity + 1, 9);
    EXPECT_EQ(QUEUECalcFree(&stat.queue), 2 * nCapacity);
    for (int k = 1; k <= nCapacity; ++k) {
        unsigned char nByte = static_cast<unsigned char>(k);
        COMStat record{static_cast<unsigned char>(k), 1};
        QUEUEPut(&data.queue, &nByte, 1);
        QUEUEPut(&stat.queue, &record, sizeof record);
        EXPECT_EQ(QUEUECalcUsed(&stat.queue), 2 * QUEUECalcUsed(&data.queue));
        EXPECT_EQ(QUEUECalcFree(&stat.queue), 2 * QUEUECalcFree(&data.queue));
        EXPECT_EQ(QUEUECalcFree(&stat.queue), 2 * (nCapacity - k));
    }
    // Records come back whole and in order across the wrap.
    for (int k = 1; k <= nCapacity; ++k) {
        COMStat record{};
        QUEUEGet(&stat.queue, &record, sizeof record);
        EXPECT_EQ(record.nLineStatus, k);
        EXPECT_EQ(record.bBit9, 1);
    }
}

// The queue operations run at interrupt time: they copy with code of their own, not with the
// C library's memcpy, which nothing locks. Pieces of every length, both wrapped and not.
TEST(Queue, CopiesCallNothingOutsideTheLockedCode) {
    unsigned char aBuffer[64];
    unsigned char aData[64], aOut[64];
    for (int i = 0; i < 64; ++i) {
        aData[i] = static_cast<unsigned char>(i * 7);
    }
    QUEUE queue;
    QUEUEInit(&queue, aBuffer, sizeof aBuffer);
    const long nBefore = support::ResidentMemcpyCalls();
    for (int nCount = 1; nCount < 64; ++nCount) {
        QUEUEPut(&queue, aData, nCount);
        QUEUEGet(&queue, aOut, nCount);
        ASSERT_EQ(std::memcmp(aOut, aData, static_cast<size_t>(nCount)), 0) << nCount;
    }
    EXPECT_EQ(support::ResidentMemcpyCalls(), nBefore);
}

TEST(QueueDeathTest, NullArgumentsEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestQueue q(8);
    unsigned char nByte = 0;
    EXPECT_EXIT(QUEUEInit(nullptr, &nByte, 1), testing::ExitedWithCode(255),
                support::AssertionReport("com", "pQueue != 0"));
    EXPECT_EXIT(QUEUECalcFree(nullptr), testing::ExitedWithCode(255), ": pQueue != 0");
    EXPECT_EXIT(QUEUEGet(&q.queue, nullptr, 1), testing::ExitedWithCode(255), ": pBuf != 0");
    EXPECT_EXIT(QUEUEAdvance(&q.queue, nullptr, 1), testing::ExitedWithCode(255), ": pIndex != 0");
}

}  // namespace
