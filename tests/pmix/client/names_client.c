/* What MPI never asks of the name store, through PMIx's own calls: a value that is not a
   string is refused, a publish of several names stores all or none, a lookup finds what it
   can and does not wait for the rest, and a withdrawn name is not found, at once, even when
   the lookup asks to wait; the store's bounds on names and ports hold. Rank 0 publishes; the last rank looks up after a fence. Prints
   "client names ok" on the last rank when all held. */
#include <pmix.h>
#include <stdio.h>
#include <string.h>

static int faults = 0;

static void expect(const char* what, pmix_status_t got, pmix_status_t wanted) {
  if (got == wanted) return;
  printf("%s: %s, not %s\n", what, PMIx_Error_string(got), PMIx_Error_string(wanted));
  faults++;
}

static pmix_status_t publish2(const char* k1, const char* v1, const char* k2, const char* v2) {
  pmix_info_t info[2];
  PMIX_INFO_LOAD(&info[0], k1, v1, PMIX_STRING);
  PMIX_INFO_LOAD(&info[1], k2, v2, PMIX_STRING);
  const pmix_status_t rc = PMIx_Publish(info, 2);
  PMIX_INFO_DESTRUCT(&info[0]);
  PMIX_INFO_DESTRUCT(&info[1]);
  return rc;
}

/* Looks up n keys, asking to wait for them; the ports found land in pdata. */
static pmix_status_t lookup(pmix_pdata_t* pdata, const char* const* keys, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    PMIX_PDATA_CONSTRUCT(&pdata[k]);
    PMIX_LOAD_KEY(pdata[k].key, keys[k]);
  }
  pmix_info_t wait;
  int zero = 0;
  PMIX_INFO_LOAD(&wait, PMIX_WAIT, &zero, PMIX_INT);
  const pmix_status_t rc = PMIx_Lookup(pdata, n, &wait, 1);
  PMIX_INFO_DESTRUCT(&wait);
  return rc;
}

static const char* found(const pmix_pdata_t* p) {
  return p->value.type == PMIX_STRING ? p->value.data.string : "(nothing)";
}

int main(void) {
  pmix_proc_t me;
  if (PMIx_Init(&me, NULL, 0) != PMIX_SUCCESS) {
    printf("PMIx_Init failed\n");
    return 1;
  }
  pmix_proc_t job;
  PMIX_LOAD_PROCID(&job, me.nspace, PMIX_RANK_WILDCARD);
  pmix_value_t* size_value = NULL;
  if (PMIx_Get(&job, PMIX_JOB_SIZE, NULL, 0, &size_value) != PMIX_SUCCESS) {
    printf("no job size\n");
    return 1;
  }
  const pmix_rank_t last = size_value->data.uint32 - 1;
  if (me.rank == 0) {
    pmix_info_t number;
    int port = 4711;
    PMIX_INFO_LOAD(&number, "zul-number", &port, PMIX_INT);
    expect("an int value", PMIx_Publish(&number, 1), PMIX_ERR_TYPE_MISMATCH);
    expect("two names", publish2("zul-a", "port-a", "zul-b", "port-b"), PMIX_SUCCESS);
    expect("a new name beside a taken one", publish2("zul-c", "port-c", "zul-a", "other"), PMIX_EXISTS);
    /* The store's bounds, as a PMI-1 task could read them back: a 63-byte service with an
       899-byte port, and not a byte more of either. */
    char service[65], port_text[901];
    memset(service, 's', 64);
    memset(port_text, 'p', 900);
    service[63] = port_text[899] = 0;
    expect("the longest name and port", publish2(service, port_text, "zul-d", "port-d"), PMIX_SUCCESS);
    service[63] = 's';
    service[64] = 0;
    expect("a 64-byte name", publish2(service, "port", "zul-e", "port-e"), PMIX_ERR_BAD_PARAM);
    service[63] = 0;
    port_text[899] = 'p';
    port_text[900] = 0;
    expect("a 900-byte port", publish2("zul-f", port_text, "zul-g", "port-g"), PMIX_ERR_BAD_PARAM);
  }
  if (PMIx_Fence(NULL, 0, NULL, 0) != PMIX_SUCCESS) faults++;
  if (me.rank == last) {
    pmix_pdata_t pdata[3];
    const char* const some[] = {"zul-a", "zul-b", "zul-none"};
    expect("a lookup of two names and an unknown one", lookup(pdata, some, 3), PMIX_SUCCESS);
    if (strcmp(found(&pdata[0]), "port-a") != 0 || strcmp(found(&pdata[1]), "port-b") != 0 ||
        pdata[2].value.type != PMIX_UNDEF) {
      printf("found %s, %s, %s\n", found(&pdata[0]), found(&pdata[1]), found(&pdata[2]));
      faults++;
    }
    for (int k = 0; k < 3; ++k) PMIX_PDATA_DESTRUCT(&pdata[k]);
    const char* const refused[] = {"zul-c"};
    expect("a lookup of the refused publish's other name", lookup(pdata, refused, 1), PMIX_ERR_NOT_FOUND);
    PMIX_PDATA_DESTRUCT(&pdata[0]);
    char* withdraw[] = {"zul-a", NULL};
    expect("an unpublish", PMIx_Unpublish(withdraw, NULL, 0), PMIX_SUCCESS);
    const char* const gone[] = {"zul-a"};
    expect("a lookup of the withdrawn name", lookup(pdata, gone, 1), PMIX_ERR_NOT_FOUND);
    PMIX_PDATA_DESTRUCT(&pdata[0]);
    expect("a second unpublish", PMIx_Unpublish(withdraw, NULL, 0), PMIX_ERR_NOT_FOUND);
    printf("client names %s\n", faults == 0 ? "ok" : "FAILED");
  }
  PMIX_VALUE_RELEASE(size_value);
  PMIx_Finalize(NULL, 0);
  return faults == 0 ? 0 : 1;
}
