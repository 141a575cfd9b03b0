/* Cluster security method and security-library binding. */
#ifndef ZUL_SECURITY_H
#define ZUL_SECURITY_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZUL_SECURITY_H */
