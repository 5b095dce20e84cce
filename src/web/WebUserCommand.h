#pragma once
// The command line that manages the web page's users, run without the server:
//   korvel-server --web-user add NAME ROLE | passwd NAME | remove NAME | list
// ROLE is listener, supervisor or admin. add and passwd ask for the password twice on
// a terminal (not shown as it is typed) and read it from the first line of standard
// input otherwise. The users live in webusers.ini of the data folder (the program
// folder unless --data named another).
// Exit code 0 done, 1 refused (bad name, role or password, no such user), 2 error.

bool IsWebUserCommand(int argc, char** argv);
int RunWebUserCommand(int argc, char** argv);
