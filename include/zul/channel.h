/* Control-message frames, message types, request codes and relayed texts.

   Every control message is a 12-byte header followed by its payload, in the host's byte order:

     offset 0  uint32  length of the whole frame, header included (payload length + 12)
     offset 4  int16   message type (SSM_*)
     offset 6  int16   subtype (a task puts its task number here)
     offset 8  int16   third field (SSM_THIRD_* in a task's messages)
     offset 10 uint16  reserved, written as 0, ignored on reading

   Writers send the low 16 bits of the type, subtype and third field they are given; readers
   hand the three fields back sign-extended, so a third field of -1 reads back as -1.

   Results of the framing routines: 0 success, -1 end of file, 1 read error, 2 no memory
   (pm_SSM_write: 0, 2, or the errno value of the failed write). */
#ifndef ZUL_CHANNEL_H
#define ZUL_CHANNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- the frame ------------------------------------------------------------------------- */

#define SSM_HEADER_SIZE 12

/* The header as it lies on the wire. */
typedef struct pm_SSM_header {
  uint32_t length;
  int16_t type;
  int16_t subtype;
  int16_t third;
  uint16_t reserved;
} pm_SSM_header;

/* --- message types ----------------------------------------------------------------------- */

#define SSM_CONTROL 5         /* task <-> daemon: request code text (SSM_CTL_*) */
#define SSM_EXIT_REQ 17       /* task: "%d" with exit_signal; reply SSM_CONTROL */
#define SSM_TEXT 21           /* task, on descriptor 1: a relayed text with its NUL */
#define SSM_UDP_INIT 23       /* task: "%d:%s:%d" */
#define SSM_PID 26            /* task: "%d" with the process id */
#define SSM_STARTUP 47        /* task: "%d" with SSM_STARTUP_CODE */
#define SSM_FINALIZE_REQ 62   /* task: empty; reply SSM_FINALIZE_REPLY */
#define SSM_FINALIZE_REPLY 63 /* daemon */
#define SSM_US_INFO_1 88      /* task: empty request; daemon: text reply */
#define SSM_US_INFO_2 89      /* as SSM_US_INFO_1 */
#define SSM_UDP_INFO_REQ 93   /* task: "%d:%d"; reply SSM_UDP_INFO */
#define SSM_UDP_INFO 94       /* daemon: "<instance>;..." */
#define SSM_RESEND 95         /* task: a message handed back, see SSM_RESEND_* */
#define SSM_US_INFO_3 96      /* task: empty request; daemon: raw bytes reply */
#define SSM_US_INFO_4 97      /* as SSM_US_INFO_3 */
#define SSM_DEV_INIT 98       /* task: "%d:%d:" without NUL, then the data bytes */
#define SSM_DEV_INFO_REQ 99   /* task: "%d:%d"; reply SSM_VO_INFO */
#define SSM_VO_INFO 100       /* daemon: "<handle>;..." */

/* Third field of the messages a task sends: SSM_THIRD_NOTICE on the process-id message, the
   start-up report, the four adapter-information requests and SSM_RESEND; SSM_THIRD_REQUEST on
   every other one. */
#define SSM_THIRD_REQUEST (-1)
#define SSM_THIRD_NOTICE (-2)

/* The number the start-up report carries. */
#define SSM_STARTUP_CODE 4100

/* --- SSM_CONTROL request codes (the first number of the payload text) ------------------ */

#define SSM_CTL_STDOUT_TASK 0    /* "0\n1\nN": standard output from task N only */
#define SSM_CTL_STDOUT_ORDERED 1 /* "1" */
#define SSM_CTL_STDOUT_UNORDERED 2 /* "2\n1" */
#define SSM_CTL_FLUSH 3          /* "3": flush standard output; reply code SSM_CTL_FLUSHED */
#define SSM_CTL_FLUSHED 5        /* the daemon's reply to SSM_CTL_FLUSH */
#define SSM_CTL_STOPALL 7        /* "7\nCODE": end the whole job with CODE */
#define SSM_CTL_MODE_QUERY 12    /* "12\n1": ask for the output mode; reply SSM_CTL_MODE */
#define SSM_CTL_MODE 13          /* the daemon's reply: "13 MODE" */

/* --- SSM_RESEND payload: a received message of type T with n payload bytes ------------- */

#define SSM_RESEND_TYPE_OFFSET 0 /* one byte: T modulo 256 */
#define SSM_RESEND_DATA_OFFSET 1 /* the n payload bytes as received; payload length n + 1 */

/* --- the control pipe -------------------------------------------------------------------- */

/* The task reads from mp_cntl_pipe_in and writes to mp_cntl_pipe_out (0 until start-up). */
extern int mp_cntl_pipe_in;
extern int mp_cntl_pipe_out;

/* Lock word held by pm_SSM_read from the first header byte to the last payload byte. */
extern int pm_SSM_read_lock;

/* --- whole frames ------------------------------------------------------------------------ */

/* Writes one frame: the header and `length` payload bytes (data may be null when length is 0)
   in one block. Costs one allocation; the block goes out with one write call, and a write the
   kernel cuts short (a signal during a large write, a full non-blocking pipe) is finished,
   EINTR retried, so the reader never sees a partial frame followed by something else. Frame
   writes to one descriptor take turns on a lock word of that descriptor, since the kernel
   splits a write of more than PIPE_BUF bytes when the pipe fills and other threads' frames
   would land between its parts; a writer cancelled in its write leaves the word free. The
   write raises no SIGPIPE: a reader that has gone is the result EPIPE, and the caller's
   SIGPIPE disposition, mask and pending signals are as they were. Results:
   0 sent; 2 no memory for the block (nothing written); otherwise the errno value of the failed
   write, never 0: EINVAL for a negative length, EFAULT for a null pointer with a positive
   length, EMSGSIZE for a frame too long for its length field. */
int pm_SSM_write(int fd, const void *data, int length, int type, int subtype, int third);

/* Reads one message under pm_SSM_read_lock. On 0 the out-parameters hold the payload length,
   type, subtype and third field, and *data a malloc'ed payload that the caller frees, or null
   for an empty payload. A header whose length field is below 12 (or whose payload would not
   fit an int) is refused with 1; nothing is allocated and no payload is read. Results: 0; -1
   end of file; 1 read error or invalid header; 2 no memory. After -1 or 1 during the payload,
   *data holds the block and the caller frees it. A refused header leaves fd out of step, as
   do a payload that could not be allocated (2; its bytes stay unread) and a reader cancelled
   midway through a message: frames carry no marker to find the next
   one by, so every later read on that pipe (and pm_SSM_read_header) fails with 1 at once
   instead of taking the bytes behind it as a frame. Cancelled at any point, the reader leaves
   pm_SSM_read_lock free.
   In a process without MP_CHILD, 12 printable header bytes are taken as the start of a
   header-less text: type SSM_TEXT, subtype 0, third -1, a 256-byte buffer (no NUL added)
   holding them and one further read of at most 244 bytes; the length is 12 plus that read. */
int pm_SSM_read(int fd, char **data, int *length, int *type, int *subtype, int *third);

/* size > 0: reads exactly size bytes (EINTR retried), *count the total so far after each read.
   size < 0: one read of at most -size bytes (EINTR: count 0, result 0). size 0: nothing, count
   untouched. Results: 0; -1 end of file (a read of 0 bytes); 1 read error. */
int pm_recvSSM_buf(int fd, void *buffer, int size, int *count);

/* --- split frames (not serialised: callers keep them to one thread at a time) ------------ */

/* Reads a 12-byte header: payload length, type, subtype, third field. No lock, no text test.
   Results: 0; -1 end of file; 1 read error or a length field below 12. */
int pm_SSM_read_header(int fd, int *length, int *type, int *subtype, int *third);

/* Reads `length` payload bytes into a new block stored in *data (the caller frees it). Length
   0: result 0, *data unchanged. A negative length is refused with 1, nothing allocated.
   Results: 0; -1 end of file; 1 read error; 2 no memory (*data null). */
int pm_SSM_read_data(int fd, char **data, int length);

/* Writes a header for a payload of `length` bytes. 0 when all 12 bytes were written, else 1. */
int pm_SSM_write_header(int fd, int length, int type, int subtype, int third);

/* Reads exactly count bytes from in into buffer, then writes them all to out. count 0 (or
   less) moves nothing. Results: 0; -1 end of file on in; 1 read or write error. */
int move_bytes(int out, int in, int count, char *buffer);

/* Moves count payload bytes from in to out. With keep non-zero the bytes pass through a new
   block left in *kept for the caller to free; when that block cannot be had, *kept is null,
   the bytes still move through the fixed 8192-byte buffer and the result is 2 unless a move
   fails. Without keep nothing is allocated. A count of 0 or less moves nothing (and keeps
   nothing: *kept null). Results: 0; -1 end of file; 1 read or write error; 2 as above. */
int pm_SSM_move(int out, int in, int count, int keep, char **kept);

/* --- saved messages and growable texts --------------------------------------------------- */

/* A copy of a message, made by pm_SSM_save; the caller frees data and then the record. */
typedef struct pm_SSM_saved {
  char *data;
  int length;
  int type;
  int subtype;
  int third;
} pm_SSM_saved;

/* Copies length payload bytes (none for a negative length, which is saved as 0) into a new
   record. Never returns null: running out of memory ends the process with status 1. */
pm_SSM_saved *pm_SSM_save(const void *data, int length, int type, int subtype, int third);

/* Appends text (null appends nothing) to the growable text *ptr of capacity *capacity and
   length *length. A null pointer or capacity 0 starts a new 1024-byte text. Growth is at
   least 1024 bytes. Results: 0 appended; 1 no memory (text and capacity unchanged); -1 a
   negative length or capacity (nothing changed). */
int strappend(char **ptr, int *capacity, int *length, const char *text);

/* --- waiting on the control pipe --------------------------------------------------------- */

/* Waits, without a time-out and through interrupting signals, until mp_cntl_pipe_in is
   readable (end of file counts as readable). 1 readable; -1 failure, after the ERROR
   diagnostic "0031-681" with the wait's result and errno. Descriptors of 1024 and above are
   waited on with poll. When mp_cntl_pipe_in is out of step (see pm_SSM_read) it returns 1 at
   once: the read that follows fails without waiting. */
int pm_cntl_pipe_select(void);

/* --- relayed texts ------------------------------------------------------------------------ */

/* Sends text behind its severity's prefix as one SSM_TEXT frame on descriptor 1, subtype the
   low 16 bits of `subtype`, third field -1: severity 0 "INFO: " (sent at information level 2
   and above), 1 "WARNING: " (level 1 and above), 2 "ERROR: " and 3 "SEVERE: " (always), any
   other value no prefix (always). 0 when filtered out; otherwise pm_SSM_write's result. */
int saySSMMessage(int subtype, int severity, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ZUL_CHANNEL_H */
