/* Task services: output mode and flush, job requests, exchanges, library lock, timer. */
#ifndef ZUL_SERVICES_H
#define ZUL_SERVICES_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZUL_SERVICES_H */
