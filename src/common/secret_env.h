#pragma once
// Secrets a program reads from its environment (the hosted providers' API
// keys, the first admin's password, ZIRN settings that hold a password, key,
// secret or token), kept in the process's memory only.
//
// The environment block a process starts with stays readable, as
// /proc/<pid>/environ, by the commands it runs and by other processes of
// its user; unsetenv() only drops the pointer, not the bytes. So a program's
// main calls take_secrets_from_environment() before anything else: each
// secret is copied into memory, its value overwritten with zero bytes in
// place, and the variable removed. env_var() (common/files.h) then answers
// these names from the copies, and child processes inherit none of them.
//
// Thread-safety: take_secrets_from_environment() REQUIRES that no other
// thread runs yet (it edits the environment). The copies are never changed
// afterwards; taken_secret() may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zirn {

// Makes this process's memory unreadable to other processes of its user
// (not dumpable: /proc/<pid>/mem, /proc/<pid>/environ, ptrace, core files),
// the commands it runs included; only a process with CAP_SYS_PTRACE still
// reads it. A program that holds secrets (keys, passwords, login sessions)
// calls it first thing in main. Programs it starts are dumpable again and
// share none of its memory.
void keep_memory_private();

// OPENAI_API_KEY, ANTHROPIC_API_KEY, GROQ_API_KEY, and ZIRN_* names holding
// PASSWORD, SECRET, KEY or TOKEN.
bool is_secret_variable(std::string_view name);

// Moves every secret variable of the environment into memory (see above).
// Safe to call more than once; a later call adds what was set since.
void take_secrets_from_environment();

// The value a secret variable had when it was taken; nullopt when it was
// not taken (never set, or take_secrets_from_environment() not called).
std::optional<std::string> taken_secret(std::string_view name);

}  // namespace zirn
