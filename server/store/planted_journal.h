// The event database's rollback journal ("<database>-journal"), which SQLite
// replays into the database at its first read. One that is not a plain file,
// such as a link another account planted, fails every read and so the
// service's start; it is moved aside before the database opens, as a damaged
// dravo.conf is kept, and the database opens without it.
//
//   set_aside_planted_journal(get_event_db_path());
#pragma once

#include <string>

// Moves a journal that is anything but a regular file to the first free name
// of "<journal>.bad", "<journal>.bad.1", ... (the link itself: its target is
// not touched), with a warning; a regular journal or none stays as it is.
void set_aside_planted_journal(const std::string& database_path);
