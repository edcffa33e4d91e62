"""Drives one node of bench/locks/run.sh: fills its stores behind its back, runs each long store
operation while a prober keeps creating an upload and downloading a small file, and prints the
slowest answers of the prober beside the operation's own duration, and the longest hold of the
node state lock in write mode that the node itself reported during the operation (the node runs
with its report limit at 1 ms and logs every longer hold to NODE_LOG). Then the memory that 1, 16 and
(for stores of up to 10,000) 64 owner listings running at once take: the peak of the node's resident anonymous memory during
the listings, less the figure just before.

Usage: probe.py PORT NODE_PID COORDINATOR_ORIGIN OWNER_TICKET ANA_TICKET BO_TICKET DATA_DIR COUNT
NODE_LOG [PHASES], where PHASES "listings" runs only the listing and the listings at once.
"""

import http.client
import json
import os
import re
import statistics
import sys
import threading
import time
import urllib.request

port, pid, origin, owner, ana, bo, data, count, node_log = sys.argv[1:10]
count = int(count)
listings_only = sys.argv[10:11] == ["listings"]
HOLD_LINE = re.compile(r"by the (\S+) thread held the node state lock for ([0-9.]+) ms")
ANA_HEADERS = {"x-ostrel-public-reservation": "res-ana"}


def request(method, target, ticket, headers=None, body=b"", timeout=3600):
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=timeout)
    connection.request(method, target, body=body,
                       headers={"Authorization": "Bearer " + ticket, **(headers or {})})
    answer = connection.getresponse()
    content = answer.read()
    connection.close()
    return answer.status, answer.getheader("Location"), content


def upload(store, ticket, payload, headers=None):
    status, location, _ = request("POST", f"/v1/spaces/{store}/files", ticket,
                                  {"Tus-Resumable": "1.0.0", "Upload-Length": str(len(payload)),
                                   **(headers or {})})
    assert status == 201, status
    status, _, _ = request("PATCH", location, ticket,
                           {"Tus-Resumable": "1.0.0", "Upload-Offset": "0",
                            "Content-Type": "application/offset+octet-stream",
                            **(headers or {})}, payload)
    assert status == 204, status
    return location.rsplit("/", 1)[1]


def copy_upload(store, upload_id, prefix, change=None):
    """COUNT copies of one upload's record and data file under new ids."""
    root = os.path.join(data, store)
    with open(os.path.join(root, "records", upload_id + ".json")) as file:
        record = json.load(file)
    with open(os.path.join(root, "files", upload_id + ".data"), "rb") as file:
        payload = file.read()
    for n in range(count):
        copy = f"{prefix}{n:012d}"
        record["id"] = copy
        if change:
            change(record)
        with open(os.path.join(root, "records", copy + ".json"), "w") as file:
            json.dump(record, file, separators=(",", ":"))
        with open(os.path.join(root, "files", copy + ".data"), "wb") as file:
            file.write(payload)


def records_in(store):
    return len(os.listdir(os.path.join(data, store, "records")))


class Prober:
    """Creates an upload and downloads a small file, one request per connection, until stopped."""

    def __init__(self, download_id):
        self.download = f"/v1/spaces/public/content/{download_id}"
        self.times = {"creation": [], "download": []}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def one(self, name, method, target, headers):
        start = time.perf_counter()
        status, _, _ = request(method, target, owner, headers)
        self.times[name].append((time.perf_counter() - start) * 1000)
        assert status in (200, 201), (name, status)

    def run(self):
        while not self.stopping.is_set():
            self.one("creation", "POST", "/v1/spaces/private/files",
                     {"Tus-Resumable": "1.0.0", "Upload-Length": "1"})
            self.one("download", "GET", self.download, {})

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()

    def summary(self):
        return "  ".join(
            f"{name} worst {max(times):8.1f} ms (median {statistics.median(times):5.1f}, {len(times)})"
            for name, times in self.times.items())


def wait_until(condition, limit=3600):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            sys.exit("gave up waiting")
        time.sleep(0.05)


def reported_holds(since):
    """The holds over 1 ms the node logged after byte `since` of its log, in milliseconds, by the
    name of the thread that held the lock."""
    holds = {}
    with open(node_log, "rb") as log:
        log.seek(since)
        for found in HOLD_LINE.finditer(log.read().decode()):
            holds.setdefault(found.group(1), []).append(float(found.group(2)))
    return holds


def measure(name, operation):
    with Prober(download_id) as prober:
        time.sleep(0.5)  # the prober's requests before the operation show the idle figures too
        logged = os.path.getsize(node_log)
        start = time.perf_counter()
        detail = operation()
        took = time.perf_counter() - start
        time.sleep(0.5)
    holds = reported_holds(logged)
    print(f"{name:9s} {took:7.2f} s {detail}")
    print(f"          {prober.summary()}")
    for thread, held in sorted(holds.items()):
        print(f"          {thread}: longest hold {max(held):.1f} ms "
              f"({len(held)} holds over 1 ms reported)")
    if not holds:
        print("          no hold over 1 ms reported")


# The file the prober downloads belongs to an account no operation removes.
download_id = upload("public", bo, b"x" * 1000, {"x-ostrel-public-reservation": "res-bo"})
copy_upload("private", upload("private", owner, b"y" * 100), "2c3d4e5f-6a7b-4c8d-9e0f-")
if not listings_only:
    copy_upload("public", upload("public", ana, b"z" * 100, ANA_HEADERS), "3d4e5f6a-7b8c-4d9e-8f0a-")
start = time.perf_counter()
wait_until(lambda: request("GET", "/v1/status", owner)[0] == 200)
print(f"first status after filling: {time.perf_counter() - start:.1f} s")

with Prober(download_id) as idle:
    time.sleep(3)
print(f"idle      {idle.summary()}")


def listing():
    status, _, body = request("GET", "/v1/storage/items/private", owner)
    assert status == 200, status
    return f"({len(json.loads(body)['items'])} items, {len(body)} bytes)"


def erase():
    control = urllib.request.Request(
        origin + "/_control/heartbeat", method="POST",
        data=json.dumps({"reply": {"eraseUserJobs": [{"id": "job-ana", "username": "ana"}]},
                         "once": True}).encode(),
        headers={"Content-Type": "application/json"})
    urllib.request.urlopen(control).read()
    wait_until(lambda: records_in("public") == 1)
    return "(until the account's records are gone)"


def clear():
    status, _, body = request("DELETE", "/v1/spaces/private/storage", owner)
    assert status == 200, status
    return body.decode()


def abandoned(record):
    record.update(complete=False, offset=0, updatedAt=0)


def sweep():
    wait_until(lambda: records_in("public") == 1)
    return "(until the abandoned records are gone; the sweep runs once a minute)"


measure("listing", listing)


def anonymous_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def listing(sizes):
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=3600)
    connection.request("GET", "/v1/storage/items/private",
                       headers={"Authorization": "Bearer " + owner})
    answer = connection.getresponse()
    sizes.append(len(answer.read()))
    connection.close()


def listings_at_once():
    # 64 listings of a large store would take more memory than a shared machine can spare.
    for clients in (1, 16, 64) if count <= 10000 else (1, 16):
        before = anonymous_kib()
        peak = before
        sizes = []
        threads = [threading.Thread(target=listing, args=(sizes,)) for _ in range(clients)]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        while any(thread.is_alive() for thread in threads):
            peak = max(peak, anonymous_kib())
            time.sleep(0.005)
        took = time.perf_counter() - start
        print(f"{clients:2d} listings at once: peak {(peak - before) / 1024:7.1f} MiB above "
              f"{before / 1024:.1f} MiB, {took:6.2f} s, {sizes[0]} bytes each")


listings_at_once()
if listings_only:
    sys.exit(0)
measure("erase", erase)
measure("clear", clear)
copy_upload("public", download_id, "4e5f6a7b-8c9d-4e0f-9a1b-", abandoned)
measure("sweep", sweep)
