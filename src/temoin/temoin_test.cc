/*
 * Runs the lock-name rules through two tables: which names are recognised and what they fold to,
 * then which entries a recognised name designates. Each row is traced by its own strings, so a
 * failure shows its case. The last test builds by hand a motif of a kind that Reconnaitre does not
 * produce.
 */
#include "temoin/temoin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorfs::temoin {
namespace {

TEST(TemoinTest, WhichNamesAreWitnesses) {
  struct Case {
    std::string name;
    bool witness;
    int kind;
    std::string designated;  // the folded document name
  };
  const Case cases[] = {
      {".~lock.Report.odt#", true, 2, "report.odt"},
      {".~lock.a#", true, 2, "a"},
      {".~lock.#", false, 0, ""},
      {".~lock.x", false, 0, ""},
      {".~lock.Report.odt", false, 0, ""},
      {"~$", false, 0, ""},
      {"~$port.docx", true, 1, "port.docx"},
      {"~$ÉTÉ.docx", true, 1, "été.docx"},
      {"~$a/b", false, 0, ""},         // not a name once folded
      {"~$\xff\xfe", false, 0, ""},    // invalid UTF-8
      {".~lock.\xc3#", false, 0, ""},  // invalid UTF-8, and no "~$" to fall back on
      {"report.docx", false, 0, ""},
      {"$~report.docx", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Motif> m = Reconnaitre(c.name);
    EXPECT_EQ(EstTemoin(c.name), c.witness);
    ASSERT_EQ(m.has_value(), c.witness);
    // Rows without a motif end here; their kind and designated name are fillers that nothing
    // compares.
    if (!m) continue;
    EXPECT_EQ(m->Kind, c.kind);
    EXPECT_EQ(m->Name, c.designated);
  }
}

TEST(TemoinTest, WhatAWitnessDesignates) {
  struct Case {
    std::string witness;
    std::string entry;
    bool designated;
  };
  // Folded, "éreport.docx" less "port.docx" leaves three code points, one over the limit.
  // "Report.doc" already fails on its ending, before anything is counted.
  const Case cases[] = {
      {".~lock.Report.odt#", "report.odt", true},
      {".~lock.Report.odt#", "REPORT.ODT", true},
      {".~lock.Report.odt#", "Report.odt.bak", false},
      {".~lock.Report.odt#", "xReport.odt", false},
      {"~$port.docx", "Report.docx", true},
      {"~$port.docx", "port.docx", true},
      {"~$port.docx", "éReport.docx", false},  // three characters before
      {"~$port.docx", "éeport.docx", true},    // two characters, three bytes
      {"~$port.docx", "Annual report.docx", false},
      {"~$port.docx", "~$port.docx", false},  // a witness designates no witness
      {"~$port.docx", "~$Report.docx", false},
      {"~$port.docx", "Report.doc", false},
      {"~$port.docx",
       "\xff"
       "port.docx",
       false},  // not a valid name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.witness + " / " + c.entry);
    const std::optional<Motif> m = Reconnaitre(c.witness);
    // Fatal, because m is dereferenced on the next line.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Designe(c.entry), c.designated);
  }
}

TEST(TemoinTest, AnUnknownKindDesignatesNothing) {
  // The name equals the entry, so the kind alone can cause the refusal.
  const Motif m{3, "report.odt"};
  EXPECT_FALSE(m.Designe("report.odt"));
}

}  // namespace
}  // namespace velmorfs::temoin
