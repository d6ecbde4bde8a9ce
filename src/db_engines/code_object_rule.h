#pragma once
// Whose rights a loaded script's code runs with: the one rule every engine's load asks, per object,
// once the engine has read what the script names and looked its account up on the server.

namespace brenmoor::db_engines {

//! What runs code: a view and a routine can run as their caller; a trigger and an event cannot.
enum class CodeObjectKind { view, routine, trigger, event };

//! What is known of the account a code object's statement names (its definer or owner).
struct CodeObjectAccount {
  //! The script is a backup this panel proves it wrote (or its own dump of a live database): the
  //! account came from that database as recorded.
  bool proven_origin = false;
  //! The statement names an account of its own (not the current user, not none).
  bool named = false;
  //! The account exists on the server the script is loaded into.
  bool exists = false;
  //! It is the server's registered login (the one the panel makes the object as).
  bool registered_login = false;
  //! It holds a right beyond the database loaded: a global privilege, a role, a proxy, or a grant
  //! on another database's objects.
  bool beyond_database = false;
};

enum class CodeObjectDecision {
  keep,     // made with the account as written
  invoker,  // made to run with its caller's rights, under an account that has none (the report lists it)
  refuse,   // the load is refused naming its line, nothing is made
};

//! The one decision: a proven file keeps every account it names; any other file keeps only an
//! existing account whose rights stay inside the database and that is not the registered login.
//! What is not kept runs as its caller where it can (views, routines) and is refused where it cannot.
CodeObjectDecision decide_code_object(CodeObjectKind kind, const CodeObjectAccount& account);

}  // namespace brenmoor::db_engines
