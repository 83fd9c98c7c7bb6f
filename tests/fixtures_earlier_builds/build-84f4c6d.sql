PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT INTO settings VALUES('app_name','Castellavor Node');
INSERT INTO settings VALUES('bind_addr','127.0.0.1:6060');
INSERT INTO settings VALUES('agent_id','castellavor-node');
INSERT INTO settings VALUES('interval_secs','60');
INSERT INTO settings VALUES('default_language','fa');
INSERT INTO settings VALUES('public_title','وضعیت شبکه Castellavor');
INSERT INTO settings VALUES('public_subtitle','نمای زنده از وضعیت سرویس‌ها و سلامت شبکه');
INSERT INTO settings VALUES('public_share_enabled','1');
INSERT INTO settings VALUES('public_history_points','48');
INSERT INTO settings VALUES('primary_color','#22c55e');
INSERT INTO settings VALUES('secondary_color','#16a34a');
INSERT INTO settings VALUES('background_color','#06110a');
INSERT INTO settings VALUES('dark_mode_default','1');
INSERT INTO settings VALUES('logo_url','');
INSERT INTO settings VALUES('favicon_url','');
INSERT INTO settings VALUES('contact_email','support@example.com');
INSERT INTO settings VALUES('contact_telegram','@castellavor_support');
INSERT INTO settings VALUES('contact_phone','');
INSERT INTO settings VALUES('telegram_bot_token','');
INSERT INTO settings VALUES('telegram_admin_chat_id','');
INSERT INTO settings VALUES('telegram_failure_threshold','3');
INSERT INTO settings VALUES('telegram_socks5_host','');
INSERT INTO settings VALUES('telegram_socks5_port','1080');
INSERT INTO settings VALUES('telegram_socks5_username','');
INSERT INTO settings VALUES('telegram_socks5_password','');
INSERT INTO settings VALUES('public_base_url','http://127.0.0.1:6060/');
INSERT INTO settings VALUES('admin_base_url','http://127.0.0.1:6060/admin');
INSERT INTO settings VALUES('ssl_mode','reverse_proxy');
INSERT INTO settings VALUES('ssl_cert_path','');
INSERT INTO settings VALUES('ssl_key_path','');
INSERT INTO settings VALUES('reverse_proxy_server_name','status.example.com');
INSERT INTO settings VALUES('reverse_proxy_enabled','0');
INSERT INTO settings VALUES('free_report_enabled','0');
INSERT INTO settings VALUES('free_report_endpoint','');
INSERT INTO settings VALUES('free_report_token','');
INSERT INTO settings VALUES('free_report_websites','https://www.wikipedia.org,https://www.debian.org');
INSERT INTO settings VALUES('notes','');
CREATE TABLE admin_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL
);
INSERT INTO admin_users VALUES(1,'admin','$argon2id$v=19$m=19456,t=2,p=1$W3rJUCJ6EXw7sD76HGiIJg$utEBfrjYxmzJjDyioeBkeaRF65RdnIhMrljrux2636I',1797587443);
CREATE TABLE admin_sessions (
    token TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL,
    expires_at_unix INTEGER NOT NULL,
    created_at_unix INTEGER NOT NULL
);
INSERT INTO admin_sessions VALUES('b66dc7ad61a3fff534c57e5bfae60591b2abf2b94e979ddfdbe11bee68047331',1,1800179445,1797587445);
CREATE TABLE checks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    check_id TEXT NOT NULL UNIQUE,
    label TEXT NOT NULL,
    kind TEXT NOT NULL,
    enabled INTEGER NOT NULL,
    public_visible INTEGER NOT NULL,
    display_group TEXT NOT NULL DEFAULT '',
    group_logo_url TEXT NOT NULL DEFAULT '',
    group_logo_shape TEXT NOT NULL DEFAULT 'rounded',
    check_json TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
INSERT INTO checks VALUES(4,'icmp-address','icmp-address','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-address",\n  "interval_secs": 3600,\n  "target": "127.0.2.1",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587446,1797587446);
INSERT INTO checks VALUES(5,'icmp-name','icmp-name','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-name",\n  "interval_secs": 3600,\n  "target": "ping.example",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587446,1797587446);
INSERT INTO checks VALUES(6,'icmp-uppercase','icmp-uppercase','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-uppercase",\n  "interval_secs": 3600,\n  "target": "PING-UP.Example",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587446,1797587446);
INSERT INTO checks VALUES(7,'icmp-trailing-dot','icmp-trailing-dot','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-trailing-dot",\n  "interval_secs": 3600,\n  "target": "ping-dot.example.",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587447,1797587447);
INSERT INTO checks VALUES(8,'icmp-digits-label','icmp-digits-label','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-digits-label",\n  "interval_secs": 3600,\n  "target": "host.123",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587447,1797587447);
INSERT INTO checks VALUES(9,'icmp-hex-label','icmp-hex-label','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-hex-label",\n  "interval_secs": 3600,\n  "target": "srv.0x1f",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587447,1797587447);
INSERT INTO checks VALUES(10,'icmp-octal','icmp-octal','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-octal",\n  "interval_secs": 3600,\n  "target": "0177.0.2.7",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587447,1797587447);
INSERT INTO checks VALUES(11,'icmp-hex-address','icmp-hex-address','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-hex-address",\n  "interval_secs": 3600,\n  "target": "0x7f.0.2.8",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587447,1797587447);
INSERT INTO checks VALUES(12,'icmp-short-address','icmp-short-address','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-short-address",\n  "interval_secs": 3600,\n  "target": "127.0.521",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587448,1797587448);
INSERT INTO checks VALUES(13,'icmp-one-number','icmp-one-number','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-one-number",\n  "interval_secs": 3600,\n  "target": "2130706954",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587448,1797587448);
INSERT INTO checks VALUES(14,'icmp-octal-last','icmp-octal-last','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-octal-last",\n  "interval_secs": 3600,\n  "target": "127.0.3.010",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587448,1797587448);
INSERT INTO checks VALUES(15,'icmp-ipv6','icmp-ipv6','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-ipv6",\n  "interval_secs": 3600,\n  "target": "fd00:c0de::2:1",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587448,1797587448);
INSERT INTO checks VALUES(16,'icmp-name-ipv6','icmp-name-ipv6','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-name-ipv6",\n  "interval_secs": 3600,\n  "target": "dual.example",\n  "ip_version": "ipv6",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587448,1797587448);
INSERT INTO checks VALUES(17,'icmp-name-ipv4','icmp-name-ipv4','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-name-ipv4",\n  "interval_secs": 3600,\n  "target": "dual4.example",\n  "ip_version": "ipv4",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587448,1797587448);
INSERT INTO checks VALUES(18,'icmp-zone','icmp-zone','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-zone",\n  "interval_secs": 3600,\n  "target": "fe80::c0de:1%lk0",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587449,1797587449);
INSERT INTO checks VALUES(19,'icmp-international','icmp-international','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-international",\n  "interval_secs": 3600,\n  "target": "bücher.example",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587449,1797587449);
INSERT INTO checks VALUES(20,'icmp-underscore','icmp-underscore','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-underscore",\n  "interval_secs": 3600,\n  "target": "_ping.example",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587449,1797587449);
INSERT INTO checks VALUES(21,'icmp-blanks','icmp-blanks','icmp',1,1,'','','rounded',replace('{\n  "kind": "icmp",\n  "id": "icmp-blanks",\n  "interval_secs": 3600,\n  "target": "ping-sp.example",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587449,1797587449);
INSERT INTO checks VALUES(22,'tcp-address','tcp-address','tcp',1,1,'','','rounded',replace('{\n  "kind": "tcp",\n  "id": "tcp-address",\n  "interval_secs": 3600,\n  "target": "127.0.3.1",\n  "port": 7000,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587450,1797587450);
INSERT INTO checks VALUES(23,'tcp-port-zeros','tcp-port-zeros','tcp',1,1,'','','rounded',replace('{\n  "kind": "tcp",\n  "id": "tcp-port-zeros",\n  "interval_secs": 3600,\n  "target": "tcp.example",\n  "port": 7000,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587450,1797587450);
INSERT INTO checks VALUES(24,'tcp-port-plus','tcp-port-plus','tcp',1,1,'','','rounded',replace('{\n  "kind": "tcp",\n  "id": "tcp-port-plus",\n  "interval_secs": 3600,\n  "target": "tcp-plus.example",\n  "port": 7000,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587450,1797587450);
INSERT INTO checks VALUES(25,'tcp-digits-label','tcp-digits-label','tcp',1,1,'','','rounded',replace('{\n  "kind": "tcp",\n  "id": "tcp-digits-label",\n  "interval_secs": 3600,\n  "target": "tcp.42",\n  "port": 7000,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587450,1797587450);
INSERT INTO checks VALUES(26,'tcp-octal','tcp-octal','tcp',1,1,'','','rounded',replace('{\n  "kind": "tcp",\n  "id": "tcp-octal",\n  "interval_secs": 3600,\n  "target": "0177.0.3.5",\n  "port": 7000,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587450,1797587450);
INSERT INTO checks VALUES(27,'tcp-ipv6','tcp-ipv6','tcp',1,1,'','','rounded',replace('{\n  "kind": "tcp",\n  "id": "tcp-ipv6",\n  "interval_secs": 3600,\n  "target": "fd00:c0de::3:1",\n  "port": 7000,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587451,1797587451);
INSERT INTO checks VALUES(28,'tcp-zone','tcp-zone','tcp',1,1,'','','rounded',replace('{\n  "kind": "tcp",\n  "id": "tcp-zone",\n  "interval_secs": 3600,\n  "target": "fe80::c0de:3%lk0",\n  "port": 7000,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587451,1797587451);
INSERT INTO checks VALUES(29,'tcp-simple-fields','tcp-simple-fields','tcp',1,1,'','','rounded',replace('{\n  "kind": "tcp",\n  "id": "tcp-simple-fields",\n  "interval_secs": 3600,\n  "target": "tcp-simple.example",\n  "port": 7000,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587451,1797587451);
INSERT INTO checks VALUES(30,'udp-payload','udp-payload','udp',1,1,'','','rounded',replace('{\n  "kind": "udp",\n  "id": "udp-payload",\n  "interval_secs": 3600,\n  "target": "udp.example",\n  "port": 9999,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "payload": "ping",\n  "expect_response": false,\n  "response_contains": "pong"\n}','\n',char(10)),1797587452,1797587452);
INSERT INTO checks VALUES(31,'udp-empty','udp-empty','udp',1,1,'','','rounded',replace('{\n  "kind": "udp",\n  "id": "udp-empty",\n  "interval_secs": 3600,\n  "target": "127.0.4.2",\n  "port": 9999,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "payload": null,\n  "expect_response": false,\n  "response_contains": null\n}','\n',char(10)),1797587452,1797587452);
INSERT INTO checks VALUES(32,'udp-persian-payload','udp-persian-payload','udp',1,1,'','','rounded',replace('{\n  "kind": "udp",\n  "id": "udp-persian-payload",\n  "interval_secs": 3600,\n  "target": "udp.7",\n  "port": 9999,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "payload": "سلام done",\n  "expect_response": false,\n  "response_contains": null\n}','\n',char(10)),1797587452,1797587452);
INSERT INTO checks VALUES(33,'udp-ipv6','udp-ipv6','udp',1,1,'','','rounded',replace('{\n  "kind": "udp",\n  "id": "udp-ipv6",\n  "interval_secs": 3600,\n  "target": "fd00:c0de::4:1",\n  "port": 9999,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "payload": "six",\n  "expect_response": false,\n  "response_contains": null\n}','\n',char(10)),1797587452,1797587452);
INSERT INTO checks VALUES(34,'ssh-name','ssh-name','ssh',1,1,'','','rounded',replace('{\n  "kind": "ssh",\n  "id": "ssh-name",\n  "interval_secs": 3600,\n  "target": "ssh.example",\n  "port": 22,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "expect_banner_prefix": "SSH-2.0-"\n}','\n',char(10)),1797587452,1797587452);
INSERT INTO checks VALUES(35,'ssh-hex-label','ssh-hex-label','ssh',1,1,'','','rounded',replace('{\n  "kind": "ssh",\n  "id": "ssh-hex-label",\n  "interval_secs": 3600,\n  "target": "ssh.0xab",\n  "port": 22,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "expect_banner_prefix": null\n}','\n',char(10)),1797587453,1797587453);
INSERT INTO checks VALUES(36,'sftp-name','sftp-name','sftp',1,1,'','','rounded',replace('{\n  "kind": "sftp",\n  "id": "sftp-name",\n  "interval_secs": 3600,\n  "target": "SFTP.Example.",\n  "port": 22,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "expect_banner_prefix": null\n}','\n',char(10)),1797587453,1797587453);
INSERT INTO checks VALUES(37,'sftp-octal','sftp-octal','sftp',1,1,'','','rounded',replace('{\n  "kind": "sftp",\n  "id": "sftp-octal",\n  "interval_secs": 3600,\n  "target": "0177.0.5.4",\n  "port": 22,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "expect_banner_prefix": null\n}','\n',char(10)),1797587453,1797587453);
INSERT INTO checks VALUES(38,'http-plain','http-plain','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-plain",\n  "interval_secs": 3600,\n  "host": "web.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/health",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587453,1797587453);
INSERT INTO checks VALUES(39,'http-query','http-query','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-query",\n  "interval_secs": 3600,\n  "host": "web-q.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/q?a=1&b=two words",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587453,1797587453);
INSERT INTO checks VALUES(40,'http-no-slash','http-no-slash','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-no-slash",\n  "interval_secs": 3600,\n  "host": "web-ns.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "status",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587454,1797587454);
INSERT INTO checks VALUES(41,'http-unicode-path','http-unicode-path','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-unicode-path",\n  "interval_secs": 3600,\n  "host": "web-u.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/وضعیت/a#b",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587454,1797587454);
INSERT INTO checks VALUES(42,'http-pattern-path','http-pattern-path','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-pattern-path",\n  "interval_secs": 3600,\n  "host": "web-g.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/x[1-2]/{a,b}",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587454,1797587454);
INSERT INTO checks VALUES(43,'http-head','http-head','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-head",\n  "interval_secs": 3600,\n  "host": "web-h.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "HEAD",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587454,1797587454);
INSERT INTO checks VALUES(44,'http-post-lowercase','http-post-lowercase','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-post-lowercase",\n  "interval_secs": 3600,\n  "host": "web-p.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "post",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587455,1797587455);
INSERT INTO checks VALUES(45,'http-headers','http-headers','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-headers",\n  "interval_secs": 3600,\n  "host": "web-hd.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {\n    "Accept": "text/plain",\n    "X-Spaced": "padded value",\n    "X-Token": "abc:def"\n  },\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587455,1797587455);
INSERT INTO checks VALUES(46,'http-host-header','http-host-header','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-host-header",\n  "interval_secs": 3600,\n  "host": "web-hh.example",\n  "connect_host": null,\n  "host_header": "virtual.example",\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587455,1797587455);
INSERT INTO checks VALUES(47,'http-connect-host','http-connect-host','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-connect-host",\n  "interval_secs": 3600,\n  "host": "front.example",\n  "connect_host": "back.example",\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587455,1797587455);
INSERT INTO checks VALUES(48,'http-port-zeros','http-port-zeros','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-port-zeros",\n  "interval_secs": 3600,\n  "host": "web-8080.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": 8080,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587456,1797587456);
INSERT INTO checks VALUES(49,'http-ipv6-brackets','http-ipv6-brackets','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-ipv6-brackets",\n  "interval_secs": 3600,\n  "host": "[fd00:c0de::6:1]",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/v6",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587456,1797587456);
INSERT INTO checks VALUES(50,'http-ipv6-bare','http-ipv6-bare','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-ipv6-bare",\n  "interval_secs": 3600,\n  "host": "fd00:c0de::6:2",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/v6bare",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587456,1797587456);
INSERT INTO checks VALUES(51,'http-uppercase','http-uppercase','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-uppercase",\n  "interval_secs": 3600,\n  "host": "WEB-UP.Example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587456,1797587456);
INSERT INTO checks VALUES(52,'http-trailing-dot','http-trailing-dot','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-trailing-dot",\n  "interval_secs": 3600,\n  "host": "web-dot.example.",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587457,1797587457);
INSERT INTO checks VALUES(53,'http-digits-label','http-digits-label','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-digits-label",\n  "interval_secs": 3600,\n  "host": "web.123",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587457,1797587457);
INSERT INTO checks VALUES(54,'http-hex-label','http-hex-label','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-hex-label",\n  "interval_secs": 3600,\n  "host": "web.0x1f",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587457,1797587457);
INSERT INTO checks VALUES(55,'http-octal','http-octal','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-octal",\n  "interval_secs": 3600,\n  "host": "0177.0.6.17",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587457,1797587457);
INSERT INTO checks VALUES(56,'http-status-zero','http-status-zero','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-status-zero",\n  "interval_secs": 3600,\n  "host": "web-s0.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [\n    200,\n    0\n  ],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587458,1797587458);
INSERT INTO checks VALUES(57,'http-status-600','http-status-600','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-status-600",\n  "interval_secs": 3600,\n  "host": "web-s6.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [\n    200,\n    600\n  ],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587458,1797587458);
INSERT INTO checks VALUES(58,'http-status-words','http-status-words','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-status-words",\n  "interval_secs": 3600,\n  "host": "web-sw.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [\n    200,\n    204\n  ],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587458,1797587458);
INSERT INTO checks VALUES(59,'http-international','http-international','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-international",\n  "interval_secs": 3600,\n  "host": "bücher-web.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": "ok",\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587458,1797587458);
INSERT INTO checks VALUES(60,'http-ipv4-only','http-ipv4-only','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-ipv4-only",\n  "interval_secs": 3600,\n  "host": "dual-web.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "ipv4",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587459,1797587459);
INSERT INTO checks VALUES(61,'http-ipv6-only','http-ipv6-only','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-ipv6-only",\n  "interval_secs": 3600,\n  "host": "dual-web6.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "ipv6",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587459,1797587459);
INSERT INTO checks VALUES(62,'http-simple-fields','http-simple-fields','http',1,1,'','','rounded',replace('{\n  "kind": "http",\n  "id": "http-simple-fields",\n  "interval_secs": 3600,\n  "host": "web-simple.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587459,1797587459);
INSERT INTO checks VALUES(63,'https-plain','https-plain','https',1,1,'','','rounded',replace('{\n  "kind": "https",\n  "id": "https-plain",\n  "interval_secs": 3600,\n  "host": "secure.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/tls",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587459,1797587459);
INSERT INTO checks VALUES(64,'https-server-name','https-server-name','https',1,1,'','','rounded',replace('{\n  "kind": "https",\n  "id": "https-server-name",\n  "interval_secs": 3600,\n  "host": "secure-sn.example",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": "named.example",\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587459,1797587459);
INSERT INTO checks VALUES(65,'https-connect-host','https-connect-host','https',1,1,'','','rounded',replace('{\n  "kind": "https",\n  "id": "https-connect-host",\n  "interval_secs": 3600,\n  "host": "secure.example",\n  "connect_host": "127.0.7.4",\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/via",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587460,1797587460);
INSERT INTO checks VALUES(66,'https-digits-label','https-digits-label','https',1,1,'','','rounded',replace('{\n  "kind": "https",\n  "id": "https-digits-label",\n  "interval_secs": 3600,\n  "host": "secure.443",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587460,1797587460);
INSERT INTO checks VALUES(67,'https-uppercase-dot','https-uppercase-dot','https',1,1,'','','rounded',replace('{\n  "kind": "https",\n  "id": "https-uppercase-dot",\n  "interval_secs": 3600,\n  "host": "SECURE-UP.Example.",\n  "connect_host": null,\n  "host_header": null,\n  "tls_server_name": null,\n  "port": null,\n  "method": "GET",\n  "path": "/",\n  "headers": {},\n  "expected_status": [],\n  "body_contains": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587460,1797587460);
INSERT INTO checks VALUES(68,'dns-a','dns-a','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-a",\n  "interval_secs": 3600,\n  "server": "127.0.8.1",\n  "port": 53,\n  "record_name": "web.example",\n  "record_type": "a",\n  "expect_answers_min": 1,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587460,1797587460);
INSERT INTO checks VALUES(69,'dns-uppercase-dot','dns-uppercase-dot','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-uppercase-dot",\n  "interval_secs": 3600,\n  "server": "127.0.8.2",\n  "port": 53,\n  "record_name": "WEB.Example.",\n  "record_type": "aaaa",\n  "expect_answers_min": 1,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587461,1797587461);
INSERT INTO checks VALUES(70,'dns-srv','dns-srv','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-srv",\n  "interval_secs": 3600,\n  "server": "127.0.8.3",\n  "port": 53,\n  "record_name": "_sip._tcp.example",\n  "record_type": "a",\n  "expect_answers_min": 1,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587461,1797587461);
INSERT INTO checks VALUES(71,'dns-txt-min','dns-txt-min','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-txt-min",\n  "interval_secs": 3600,\n  "server": "127.0.8.4",\n  "port": 53,\n  "record_name": "text.example",\n  "record_type": "txt",\n  "expect_answers_min": 3,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587461,1797587461);
INSERT INTO checks VALUES(72,'dns-international','dns-international','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-international",\n  "interval_secs": 3600,\n  "server": "127.0.8.5",\n  "port": 53,\n  "record_name": "bücher.example",\n  "record_type": "mx",\n  "expect_answers_min": 1,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587461,1797587461);
INSERT INTO checks VALUES(73,'dns-server-name','dns-server-name','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-server-name",\n  "interval_secs": 3600,\n  "server": "resolver.example",\n  "port": 53,\n  "record_name": "n.123",\n  "record_type": "a",\n  "expect_answers_min": 1,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587461,1797587461);
INSERT INTO checks VALUES(74,'dns-server-ipv6','dns-server-ipv6','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-server-ipv6",\n  "interval_secs": 3600,\n  "server": "fd00:c0de::8:1",\n  "port": 53,\n  "record_name": "six.example",\n  "record_type": "ns",\n  "expect_answers_min": 1,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587462,1797587462);
INSERT INTO checks VALUES(75,'dns-server-octal','dns-server-octal','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-server-octal",\n  "interval_secs": 3600,\n  "server": "0177.0.8.7",\n  "port": 53,\n  "record_name": "octal.example",\n  "record_type": "a",\n  "expect_answers_min": 1,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587462,1797587462);
INSERT INTO checks VALUES(76,'dns-server-digits-label','dns-server-digits-label','dns',1,1,'','','rounded',replace('{\n  "kind": "dns",\n  "id": "dns-server-digits-label",\n  "interval_secs": 3600,\n  "server": "dns.53",\n  "port": 53,\n  "record_name": "web.example",\n  "record_type": "cname",\n  "expect_answers_min": 1,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587462,1797587462);
INSERT INTO checks VALUES(77,'rdp-name','rdp-name','rdp',1,1,'','','rounded',replace('{\n  "kind": "rdp",\n  "id": "rdp-name",\n  "interval_secs": 3600,\n  "target": "rdp.example",\n  "port": 3389,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587462,1797587462);
INSERT INTO checks VALUES(78,'rdp-digits-label','rdp-digits-label','rdp',1,1,'','','rounded',replace('{\n  "kind": "rdp",\n  "id": "rdp-digits-label",\n  "interval_secs": 3600,\n  "target": "desk.3389",\n  "port": 3389,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587462,1797587462);
INSERT INTO checks VALUES(79,'ftp-anonymous','ftp-anonymous','ftp',1,1,'','','rounded',replace('{\n  "kind": "ftp",\n  "id": "ftp-anonymous",\n  "interval_secs": 3600,\n  "target": "ftp.example",\n  "port": 21,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "username": null,\n  "password": null\n}','\n',char(10)),1797587463,1797587463);
INSERT INTO checks VALUES(80,'ftp-account','ftp-account','ftp',1,1,'','','rounded',replace('{\n  "kind": "ftp",\n  "id": "ftp-account",\n  "interval_secs": 3600,\n  "target": "127.0.10.2",\n  "port": 21,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "username": "operator",\n  "password": "p@ss w0rd:;"\n}','\n',char(10)),1797587463,1797587463);
INSERT INTO checks VALUES(81,'ftp-hex-label','ftp-hex-label','ftp',1,1,'','','rounded',replace('{\n  "kind": "ftp",\n  "id": "ftp-hex-label",\n  "interval_secs": 3600,\n  "target": "files.0xff",\n  "port": 21,\n  "ip_version": "any",\n  "timeout_ms": 3000,\n  "username": "anonymous",\n  "password": null\n}','\n',char(10)),1797587463,1797587463);
INSERT INTO checks VALUES(82,'proxy-http','proxy-http','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-http",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.1",\n  "proxy_port": 3128,\n  "test_url": "http://site.example/probe",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587463,1797587463);
INSERT INTO checks VALUES(83,'proxy-url-port-zeros','proxy-url-port-zeros','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-url-port-zeros",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.2",\n  "proxy_port": 3128,\n  "test_url": "http://site.example:021100/zeros",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587464,1797587464);
INSERT INTO checks VALUES(84,'proxy-url-no-scheme','proxy-url-no-scheme','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-url-no-scheme",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.3",\n  "proxy_port": 3128,\n  "test_url": "site.example/noscheme",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587464,1797587464);
INSERT INTO checks VALUES(85,'proxy-url-credentials','proxy-url-credentials','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-url-credentials",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.4",\n  "proxy_port": 3128,\n  "test_url": "http://user:pa%40ss@site.example/account",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587464,1797587464);
INSERT INTO checks VALUES(86,'proxy-url-uppercase','proxy-url-uppercase','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-url-uppercase",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.5",\n  "proxy_port": 3128,\n  "test_url": "HTTP://Site.Example/Upper",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587465,1797587465);
INSERT INTO checks VALUES(87,'proxy-url-ipv6','proxy-url-ipv6','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-url-ipv6",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.6",\n  "proxy_port": 3128,\n  "test_url": "http://[fd00:c0de::b:1]:8080/v6",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587465,1797587465);
INSERT INTO checks VALUES(88,'proxy-url-digits-label','proxy-url-digits-label','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-url-digits-label",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.7",\n  "proxy_port": 3128,\n  "test_url": "http://web.123/digits",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587466,1797587466);
INSERT INTO checks VALUES(89,'proxy-url-octal','proxy-url-octal','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-url-octal",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.8",\n  "proxy_port": 3128,\n  "test_url": "http://0177.0.11.99/zero-lead",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587466,1797587466);
INSERT INTO checks VALUES(90,'proxy-account','proxy-account','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-account",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.9",\n  "proxy_port": 3128,\n  "test_url": "http://site.example/proxied",\n  "username": "relay",\n  "password": "s3cret:pa ss",\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587466,1797587466);
INSERT INTO checks VALUES(91,'proxy-status-zero','proxy-status-zero','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-status-zero",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.10",\n  "proxy_port": 3128,\n  "test_url": "http://site.example/status",\n  "username": null,\n  "password": null,\n  "expected_status": [\n    200,\n    0\n  ],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587466,1797587466);
INSERT INTO checks VALUES(92,'proxy-host-name','proxy-host-name','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-host-name",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "relay.example",\n  "proxy_port": 3128,\n  "test_url": "http://site.example/named",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587467,1797587467);
INSERT INTO checks VALUES(93,'proxy-host-digits-label','proxy-host-digits-label','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-host-digits-label",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "relay.8",\n  "proxy_port": 3128,\n  "test_url": "http://site.example/relay8",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587467,1797587467);
INSERT INTO checks VALUES(94,'proxy-https-url','proxy-https-url','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "proxy-https-url",\n  "interval_secs": 3600,\n  "proxy_type": "http",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.13",\n  "proxy_port": 3128,\n  "test_url": "https://secure.example/tunnelled",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587467,1797587467);
INSERT INTO checks VALUES(95,'socks-plain','socks-plain','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "socks-plain",\n  "interval_secs": 3600,\n  "proxy_type": "socks5",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.20",\n  "proxy_port": 1080,\n  "test_url": "http://site.example/socks",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587468,1797587468);
INSERT INTO checks VALUES(96,'socks-account','socks-account','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "socks-account",\n  "interval_secs": 3600,\n  "proxy_type": "socks5",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.21",\n  "proxy_port": 1080,\n  "test_url": "http://site.example/socks-account",\n  "username": "sock",\n  "password": "pw",\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587468,1797587468);
INSERT INTO checks VALUES(97,'socks-url-digits-label','socks-url-digits-label','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "socks-url-digits-label",\n  "interval_secs": 3600,\n  "proxy_type": "socks5",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": "127.0.11.22",\n  "proxy_port": 1080,\n  "test_url": "http://srv.0x1f:021100/hex",\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": null,\n  "server_port": null,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587468,1797587468);
INSERT INTO checks VALUES(98,'vless-direct','vless-direct','v2ray',1,1,'','','rounded',replace('{\n  "kind": "v2ray",\n  "id": "vless-direct",\n  "interval_secs": 3600,\n  "proxy_type": "vless",\n  "local_entry_type": "direct",\n  "profile_import": null,\n  "proxy_host": null,\n  "proxy_port": null,\n  "test_url": null,\n  "username": null,\n  "password": null,\n  "expected_status": [],\n  "body_contains": null,\n  "server_host": "edge.example",\n  "server_port": 7000,\n  "server_name": null,\n  "transport": null,\n  "wireguard_interface": null,\n  "wireguard_peer": null,\n  "inner_probe": null,\n  "source_interface": null,\n  "max_handshake_age_secs": null,\n  "ip_version": "any",\n  "timeout_ms": 3000\n}','\n',char(10)),1797587469,1797587469);
CREATE TABLE monitor_folders (
    name TEXT PRIMARY KEY,
    logo_url TEXT NOT NULL DEFAULT '',
    logo_shape TEXT NOT NULL DEFAULT 'rounded',
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL,
    row_key TEXT NOT NULL DEFAULT ''
);
CREATE TABLE snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at_unix INTEGER NOT NULL,
    overall_status TEXT NOT NULL,
    system_json TEXT NOT NULL,
    results_json TEXT NOT NULL,
    summary_json TEXT NOT NULL
);
INSERT INTO snapshots VALUES(1,1797587444,'down','{"observed_at_unix":1797587444,"cpu_percent":0.0,"ram_percent":19.322591717583514,"swap_percent":0.0,"disk_percent":7.786487161578878,"rx_bps":0,"tx_bps":0,"load1":11.51,"load5":9.07,"load15":5.88,"total_ram_bytes":25274441728,"used_ram_bytes":4883677184,"total_swap_bytes":0,"used_swap_bytes":0,"total_disk_bytes":270553174016,"used_disk_bytes":21066588160}','[{"id":"google-https","kind":"https","status":"down","message":"curl request failed: curl: (60) SSL: no alternative certificate subject name matches target host name ''www.google.com''\nMore details here: https://curl.se/docs/sslcerts.html\n\ncurl failed to verify the legitimacy of the server and therefore co...","observed_at_unix":1797587444,"duration_ms":273,"latency_ms":null,"ip_version":"ipv4","endpoint":"127.0.0.7:443","details":{}},{"id":"cloudflare-dns","kind":"dns","status":"down","message":"failed to connect to dns server: Network is unreachable (os error 101)","observed_at_unix":1797587444,"duration_ms":1,"latency_ms":null,"ip_version":"ipv4","endpoint":"1.1.1.1:53","details":{}}]','{"degraded_checks":0,"down_checks":2,"observed_at_unix":1797587444,"total_checks":2,"up_checks":0}');
CREATE TABLE system_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    observed_at_unix INTEGER NOT NULL,
    cpu_percent REAL NOT NULL,
    ram_percent REAL NOT NULL,
    swap_percent REAL NOT NULL,
    disk_percent REAL NOT NULL,
    rx_bps INTEGER NOT NULL,
    tx_bps INTEGER NOT NULL,
    load1 REAL NOT NULL,
    load5 REAL NOT NULL,
    load15 REAL NOT NULL,
    payload_json TEXT NOT NULL
);
INSERT INTO system_samples VALUES(1,1797587444,0.0,19.32259171758351357,0.0,7.7864871615788784353,0,0,11.509999999999999786,9.0700000000000002842,5.8799999999999998934,'{"observed_at_unix":1797587444,"cpu_percent":0.0,"ram_percent":19.322591717583514,"swap_percent":0.0,"disk_percent":7.786487161578878,"rx_bps":0,"tx_bps":0,"load1":11.51,"load5":9.07,"load15":5.88,"total_ram_bytes":25274441728,"used_ram_bytes":4883677184,"total_swap_bytes":0,"used_swap_bytes":0,"total_disk_bytes":270553174016,"used_disk_bytes":21066588160}');
CREATE TABLE free_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at_unix INTEGER NOT NULL,
    status TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    response_text TEXT NOT NULL
);
CREATE TABLE traffic_watchers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    family TEXT NOT NULL,
    direction TEXT NOT NULL,
    protocol TEXT NOT NULL,
    source_ip TEXT NOT NULL,
    target_port INTEGER NOT NULL,
    enabled INTEGER NOT NULL,
    last_packets INTEGER NOT NULL,
    last_bytes INTEGER NOT NULL,
    total_packets INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL,
    current_bps INTEGER NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL,
    last_status TEXT NOT NULL DEFAULT ''
);
CREATE TABLE speed_limits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    interface_name TEXT NOT NULL,
    protocol TEXT NOT NULL,
    port INTEGER NOT NULL,
    rate_value INTEGER NOT NULL,
    rate_unit TEXT NOT NULL,
    enabled INTEGER NOT NULL,
    applied INTEGER NOT NULL,
    last_status TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL,
    tc_slot INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE tcp_conn_limit (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL,
    target_port INTEGER NOT NULL DEFAULT 443,
    limit_per_ip INTEGER NOT NULL,
    last_status TEXT NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
INSERT INTO tcp_conn_limit VALUES(1,0,443,150,'tcp conn limit chain cleared',0);
CREATE TABLE port_forward_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    family TEXT NOT NULL,
    protocol TEXT NOT NULL,
    interface_name TEXT NOT NULL DEFAULT '',
    source_ip TEXT NOT NULL DEFAULT '',
    listen_port INTEGER NOT NULL,
    target_host TEXT NOT NULL,
    target_port INTEGER NOT NULL,
    enabled INTEGER NOT NULL,
    last_status TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE source_ip_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    family TEXT NOT NULL,
    protocol TEXT NOT NULL DEFAULT 'all',
    match_port INTEGER NOT NULL DEFAULT 0,
    interface_name TEXT NOT NULL DEFAULT '',
    destination_ip TEXT NOT NULL,
    source_ip TEXT NOT NULL,
    translate_ip TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL,
    last_status TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE speed_limit_roots (
    interface_name TEXT PRIMARY KEY,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE backup_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    protocol TEXT NOT NULL,
    endpoint TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 0,
    username TEXT NOT NULL DEFAULT '',
    password TEXT NOT NULL DEFAULT '',
    remote_path TEXT NOT NULL DEFAULT '',
    s3_bucket TEXT NOT NULL DEFAULT '',
    s3_region TEXT NOT NULL DEFAULT '',
    s3_endpoint TEXT NOT NULL DEFAULT '',
    s3_access_key TEXT NOT NULL DEFAULT '',
    s3_secret_key TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    last_status TEXT NOT NULL DEFAULT 'pending',
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE backup_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    source_paths_json TEXT NOT NULL,
    include_hidden INTEGER NOT NULL DEFAULT 0,
    compression_format TEXT NOT NULL DEFAULT 'tar.gz',
    schedule_kind TEXT NOT NULL DEFAULT 'daily',
    schedule_value INTEGER NOT NULL DEFAULT 1,
    retention_count INTEGER NOT NULL DEFAULT 8,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_status TEXT NOT NULL DEFAULT 'pending',
    last_run_at_unix INTEGER NOT NULL DEFAULT 0,
    next_run_at_unix INTEGER NOT NULL DEFAULT 0,
    created_at_unix INTEGER NOT NULL,
    updated_at_unix INTEGER NOT NULL
);
CREATE TABLE backup_job_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    target_id INTEGER NOT NULL,
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE backup_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    target_id INTEGER NOT NULL,
    archive_name TEXT NOT NULL,
    archive_size_bytes INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    remote_locator TEXT NOT NULL DEFAULT '',
    created_at_unix INTEGER NOT NULL
);
CREATE TABLE backup_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    started_by TEXT NOT NULL,
    outcome TEXT NOT NULL,
    message TEXT NOT NULL,
    notes TEXT NOT NULL DEFAULT '',
    started_at_unix INTEGER NOT NULL,
    finished_at_unix INTEGER NOT NULL,
    archive_name TEXT NOT NULL DEFAULT '',
    uploading_target_id INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE history_names (
    name_key INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
INSERT INTO history_names VALUES(1,'"google-https"');
INSERT INTO history_names VALUES(2,'"cloudflare-dns"');
CREATE TABLE history_texts (
    text_key INTEGER PRIMARY KEY,
    text TEXT NOT NULL UNIQUE,
    last_snapshot_id INTEGER NOT NULL
);
INSERT INTO history_texts VALUES(1,'"1.1.1.1:53"',1);
INSERT INTO history_texts VALUES(2,'"127.0.0.7:443"',1);
INSERT INTO history_texts VALUES(3,'"curl request failed: curl: (60) SSL: no alternative certificate subject name matches target host name ''www.google.com''\nMore details here: https://curl.se/docs/sslcerts.html\n\ncurl failed to verify the legitimacy of the server and therefore co..."',1);
INSERT INTO history_texts VALUES(4,'"failed to connect to dns server: Network is unreachable (os error 101)"',1);
CREATE TABLE history_points (
    snapshot_id INTEGER NOT NULL,
    name_key INTEGER NOT NULL,
    position INTEGER NOT NULL,
    status INTEGER NOT NULL,
    late_secs INTEGER,
    duration_ms INTEGER NOT NULL,
    latency_ms INTEGER,
    message_key INTEGER NOT NULL,
    endpoint_key INTEGER,
    PRIMARY KEY (snapshot_id, name_key, position)
) WITHOUT ROWID;
INSERT INTO history_points VALUES(1,1,0,2,NULL,273,NULL,3,2);
INSERT INTO history_points VALUES(1,2,1,2,NULL,1,NULL,4,1);
CREATE TABLE history_blocks (
    block_key INTEGER PRIMARY KEY,
    points TEXT NOT NULL,
    texts TEXT NOT NULL
);
CREATE TABLE history_unreadable (
    snapshot_id INTEGER PRIMARY KEY
);
CREATE TABLE history_aliases (
    alias_id INTEGER PRIMARY KEY,
    old_id TEXT NOT NULL,
    new_id TEXT,
    last_snapshot_id INTEGER
);
CREATE TABLE history_gaps (
    first_snapshot_id INTEGER NOT NULL,
    last_snapshot_id INTEGER NOT NULL
);
CREATE TABLE history_progress (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    known_through INTEGER NOT NULL,
    fill_total INTEGER NOT NULL
);
INSERT INTO history_progress VALUES(1,1,0);
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('admin_users',1);
INSERT INTO sqlite_sequence VALUES('checks',98);
INSERT INTO sqlite_sequence VALUES('snapshots',1);
INSERT INTO sqlite_sequence VALUES('system_samples',1);
CREATE INDEX idx_snapshots_created_at ON snapshots (created_at_unix, id);
CREATE INDEX idx_system_samples_observed_at ON system_samples (observed_at_unix, id);
COMMIT;
