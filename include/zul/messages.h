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
   severity passes the message level. Returns the largest count written to one destination. */
int _sayMessage_noX(int severity, zul_catalog *cat, int msgnum, ...);
/* Prints "D<level><L<debug level>>: " and the formatted line to standard error when the debug
   level (threshold or mask mode) lets it through. */
void _sayDebug_noX(int level, const char *format, ...);

int setMessageDestination_noX(int bits, int mode);
int setMessageLevel_noX(int level);
FILE *setMessageLog_noX(const char *path);
void setMessageFILE_noX(FILE *stream);
void setMessageBuffer(char *buffer, int length);
int setDebugLevel_noX(int level);
void setDebugMode_noX(int mode);

/* Hold all message output across several calls (LockMsg) or around one (subLockMsg). */
void LockMsg(void);
void UnlockMsg(void);
void subLockMsg(void);
void subUnlockMsg(void);

/* Finds the catalog along NLSPATH and opens it; never returns null. */
zul_catalog *initMessage_noX(const char *name, int set_id, const char *const *names);
/* Closes the catalog; the record stays, marked closed. Returns 0. */
int closeMessage_noX(zul_catalog *cat);

#ifdef __cplusplus
}
#endif

#endif /* ZUL_MESSAGES_H */
