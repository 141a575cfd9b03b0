/* Numbered diagnostics, debug lines, the message lock and the message catalog. */
#ifndef ZUL_MESSAGES_H
#define ZUL_MESSAGES_H

#include <stdio.h>

#include "zul/msgids.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Severities of a numbered diagnostic. */
#define ZUL_SEV_INFO 0
#define ZUL_SEV_ATTENTION 1
#define ZUL_SEV_ERROR 2
#define ZUL_SEV_SEVERE 3
#define ZUL_SEV_PLAIN 4 /* printed with no prefix */

/* Destination bits of setMessageDestination_noX. */
#define ZUL_MSG_TO_STDERR 1
#define ZUL_MSG_TO_POPUP 2
#define ZUL_MSG_TO_LOG 4
#define ZUL_MSG_TO_BUFFER 8

/* Modes of setMessageDestination_noX. */
#define ZUL_MSG_DEST_ADD 0
#define ZUL_MSG_DEST_REMOVE 1
#define ZUL_MSG_DEST_REPLACE 2
#define ZUL_MSG_DEST_QUERY 3

/* A catalog record, made by initMessage_noX and passed to every diagnostic. */
typedef struct zul_catalog zul_catalog;

/* The handle start-up makes; null before start-up. */
extern zul_catalog *zul_cat;
/* The 948 message ids: number n is entry n-1 ("0031-000" is number 1). */
extern const char *const zul_msgtbl[ZUL_MSG_COUNT];
/* "vozul.cat", the catalog file name start-up opens. */
extern char catname[10];

/* Prints diagnostic number msgnum with its arguments to the chosen destinations when the
   severity passes the message level. Returns the largest count written to one destination.
   (The name is parenthesised so that a function-like macro of the same name, which the
   library's own build uses to check its calls, leaves the declaration alone.) */
int(_sayMessage_noX)(int severity, zul_catalog *cat, int msgnum, ...);
/* Prints "D<level><L<debug level>>: " and the formatted line to standard error when the debug
   level (threshold or mask mode) lets it through. */
void _sayDebug_noX(int level, const char *format, ...);

/* Destinations: mode 0 adds the bits (only 1, 2, 4 and 8 count), 1 removes them, 2 makes them
   the destinations, 3 only queries. Returns the destination mask before the call; any other
   mode changes nothing and returns 0. */
int setMessageDestination_noX(int bits, int mode);
/* Sets the message level unless the request equals the level MESSAGE_LEVEL gave; the level is
   then held within 0 to 3 (a negative request gives 3). Returns the level before the call. */
int setMessageLevel_noX(int level);
/* Closes the current log stream and opens path with mode "w+" as the new one. Returns it, or
   NULL (no log stream) when the file cannot be opened. */
FILE *setMessageLog_noX(const char *path);
/* Makes stream the log stream, closing the current one unless it is the same stream. */
void setMessageFILE_noX(FILE *stream);
/* The caller's buffer (destination 8) and its size in bytes, NUL included. Each message clears
   it and leaves exactly one message in it, cut to fit. */
void setMessageBuffer(char *buffer, int length);
/* Sets the debug level and, when standard error is a destination and the level changes to a
   non-negative one, says so there. Returns the level before the call. */
int setDebugLevel_noX(int level);
/* 1: mask mode (a line shows when level & debug level > 0); anything else: threshold mode (a
   line shows when level <= debug level). */
void setDebugMode_noX(int mode);

/* LockMsg holds all message output for the calling thread across several calls, until
   UnlockMsg; other threads wait meanwhile. subLockMsg and subUnlockMsg bracket one operation;
   every call above takes them itself. Neither lock is re-entrant: code holding them must not
   print a message, except the LockMsg holder. */
void LockMsg(void);
void UnlockMsg(void);
void subLockMsg(void);
void subUnlockMsg(void);

/* Finds the catalog along NLSPATH and opens it, explaining every failure on standard error,
   then applies MESSAGE_LEVEL and DEBUG_LEVEL. Always returns a new record, found or not;
   allocation failures end the process. */
zul_catalog *initMessage_noX(const char *name, int set_id, const char *const *names);
/* Closes the catalog; the record stays, marked closed. Returns 0. */
int closeMessage_noX(zul_catalog *cat);

#ifdef __cplusplus
}
#endif

#endif /* ZUL_MESSAGES_H */
