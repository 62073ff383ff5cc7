// SPDX-License-Identifier: MIT
// The record of the kernel's refusals (WbmpKernel.h): which rule of its use
// the calling thread's latest refused call broke, and a sentence for each.
#include "KernelInternal.h"
#include "WbmpKernel.h"

namespace {

// Keeps one rule number per thread, so a refusal on one thread is never seen on another. refuse
// stores the number and kernelLastRefusal reads it without resetting it. It stays until a later
// refusal replaces it or kernelClearRefusal runs, so clear it before a call whose own refusal
// matters.
thread_local int32_t lastRule = KernelRuleNone;

// Indexed by rule number: an entry's position ties it to its rule, and the name beside it is only
// a comment. Keep the order of the rule constants when adding one. Neighbouring literals join into
// one sentence, so the comma after each entry matters.
const char* const kRuleTexts[] = {
    /* KernelRuleNone */ nullptr,
    /* KernelRuleNotPrepared */
    "this Bitmap was not prepared by kernelBitmapInit, or is a copy of one (a KernelBitmap is never copied or "
    "returned by value), or was released",
    /* KernelRuleHeightRaised */
    "the height was raised after kernelBitmapInit: a bitmap has only the rows it was prepared with",
    /* KernelRuleWidthRaised */
    "the width was raised after kernelBitmapInit (or after the save began): the rows are too narrow for it",
    /* KernelRuleNoRows */
    "this bitmap has no rows in memory and no row sink (for a load) or row source (for a save)",
    /* KernelRuleRowOutside */ "the row index lies outside the bitmap's rows",
    /* KernelRuleTooWide */ "a width above 2147483647 pixels cannot be saved",
    /* KernelRuleNullArgument */ "a null pointer was given where the kernel needs a record, a cell, a buffer or a name",
    /* KernelRuleUnknownName */ "this kernel name is unknown: it was never made, or it was forgotten (kernelForgetName)",
    /* KernelRuleNotASink */ "this kernel name is not a memory sink (kernelNameMemorySink)",
    /* KernelRuleSinkInUse */
    "a handle on this memory sink is open: a sink has one writer and no reader beside it, and is taken "
    "(kernelTakeMemorySink) after the save's handles are closed",
    /* KernelRuleMemoryReadOnly */ "a memory name (kernelNameMemory) is read only: save into a memory sink",
    /* KernelRulePaletteSize */ "a colour table has 0 to 256 entries, and a table for any entry",
    /* KernelRuleBadDescriptor */ "a descriptor to name is 0 or more (on Windows a file HANDLE)",
    /* KernelRuleUnpairedReport */ "kernelEndWriteReport without kernelBeginWriteReport on this thread",
    /* KernelRuleReportTooDeep */ "more than 8 save reports are open on this thread",
    /* KernelRuleReportHandleOpen */
    "a handle opened inside this save report was still open at kernelEndWriteReport: close every handle of the "
    "save (fltSave does) before the end",
};
// Compares counts only: a forgotten entry stops the build, but two swapped sentences pass.
static_assert(sizeof kRuleTexts / sizeof kRuleTexts[0] == KernelRuleCount, "a sentence for every rule");

}  // namespace

namespace wbmpkernel {

// Passes result through, so a caller can record and return in one statement: kernelEndWriteReport
// gets EBUSY back for a handle still open. For an unpaired end it gets 0, the same value as an end
// without failure, and only the record tells the two apart.
int32_t refuse(int32_t rule, int32_t result) {
    lastRule = rule;
    return result;
}

}  // namespace wbmpkernel

WBMP_KERNEL_EXPORT int32_t kernelLastRefusal(void) {
    return lastRule;
}

WBMP_KERNEL_EXPORT const char* kernelRefusalText(int32_t rule) {
    // Both bounds are tested before the table is indexed, so negative or too large numbers give
    // null, as KernelRuleNone does. The text is a literal, which the caller must not free.
    return rule > KernelRuleNone && rule < KernelRuleCount ? kRuleTexts[rule] : nullptr;
}

WBMP_KERNEL_EXPORT void kernelClearRefusal(void) {
    lastRule = KernelRuleNone;
}
