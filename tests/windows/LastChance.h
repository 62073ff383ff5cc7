// SPDX-License-Identifier: MIT
// The status with which a Windows test program ends on an exception that
// nothing handled (see LastChance.cpp).
#ifndef WBMP_TESTS_LAST_CHANCE_H
#define WBMP_TESTS_LAST_CHANCE_H

const unsigned kCrashStatus = 70;

#endif
