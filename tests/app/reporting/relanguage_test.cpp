// A job's own words said again in the report's language, sentence by sentence; what is not one of
// the panel's texts (a server's message, a name) stays as it came.
#include <gtest/gtest.h>

#include "app/reporting/relanguage.h"

namespace reporting = brenmoor::app::reporting;

namespace {

TEST(InLanguage, SentencesOfThePanelAreSaidAgain) {
  struct Case {
    const char* from;
    const char* to;
    const char* text;
    const char* said;
  };
  const Case cases[] = {
      // A failed restore's whole outcome: the error, then what became of the target.
      {"en", "pl", "Wrong key or damaged .kvz file. The existing database shop was left unchanged.",
       "Nieprawidłowy klucz lub uszkodzony plik .kvz. Istniejąca baza shop pozostała bez zmian."},
      // A field that carries a message is said again inside its text.
      {"en", "pl", "Restore error: Wrong key or damaged .kvz file",
       "Błąd przywracania: Nieprawidłowy klucz lub uszkodzony plik .kvz"},
      {"pl", "en", "Istniejąca baza sklep_2026 pozostała bez zmian.",
       "The existing database sklep_2026 was left unchanged."},
      // A server's own words stay; the panel's sentence after them is still said again.
      {"en", "pl",
       "ERROR: relation \"public.orders\" does not exist. The existing database shop was left unchanged.",
       "ERROR: relation \"public.orders\" does not exist. Istniejąca baza shop pozostała bez zmian."},
      {"en", "en", "Wrong key or damaged .kvz file", "Wrong key or damaged .kvz file"},
      // A change of a load, said again whole with its names; a sentence that only holds " of " is
      // not the short progress text "{done} of {total}", which is said again for its one-word values.
      {"en", "pl",
       "The owner postgres of FUNCTION public.f1() is not a role the database's owner could give it to: tenant "
       "owns it instead.",
       "Właściciel postgres obiektu FUNCTION public.f1() nie jest rolą, której właściciel bazy danych mógłby go "
       "przekazać: zamiast niego właścicielem jest tenant."},
      {"en", "pl", "The owner postgres of FUNCTION public.f1() has more rights", "The owner postgres of FUNCTION public.f1() has more rights"},
      {"en", "pl", "3 of 5", "3 z 5"},
      {"en", "pl", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reporting::in_language(c.text, c.from, c.to), c.said) << c.text;
}

}  // namespace
