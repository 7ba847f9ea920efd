-- A history as the release before schema version 2 recorded it (two clients:
-- finished units with totals, a unit that crashed three times with the same
-- cause, and units left open by a run that was killed), as sqlite3 .dump
-- writes it, with its user_version.
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE clients(id INTEGER PRIMARY KEY, hostname TEXT NOT NULL, seticmd TEXT NOT NULL);
INSERT INTO clients VALUES(1,'alpha','ssh -t alpha setistart /usr/local/seti');
INSERT INTO clients VALUES(2,'beta','ssh -t beta setistart /usr/local/seti');
CREATE TABLE units(id INTEGER PRIMARY KEY, client INTEGER NOT NULL REFERENCES clients(id), account TEXT, started INTEGER NOT NULL, finished INTEGER, wall REAL, pct_start REAL, pct_end REAL, source TEXT, recdate TEXT, coords TEXT, basefreq TEXT, ended TEXT CHECK(ended IN ('done','crashed','stopped','unknown')));
INSERT INTO units VALUES(1,1,'alpha@example.org',1796904005,1796904612,607.0,0.0,100.0,'Arecibo Radio Observatory','2451234.56789 (Mon Mar 01 01:38:03 1999)','12.345 RA, 4.50 Dec','1.418945312 GHz','done');
INSERT INTO units VALUES(2,1,'alpha@example.org',1796904620,1796905227,607.0,0.0,100.0,'Arecibo Radio Observatory','2451234.56789 (Mon Mar 01 01:38:03 1999)','12.345 RA, 4.50 Dec','1.418945312 GHz','done');
INSERT INTO units VALUES(3,2,'beta@example.org',1796905235,1796905421,186.0,0.0,30.0,'Arecibo Radio Observatory','2451234.56789 (Mon Mar 01 01:38:03 1999)','12.345 RA, 4.50 Dec','1.418945312 GHz','crashed');
INSERT INTO units VALUES(4,2,'beta@example.org',1796905451,1796905491,40.0,30.0,30.0,'Arecibo Radio Observatory','2451234.56789 (Mon Mar 01 01:38:03 1999)','12.345 RA, 4.50 Dec','1.418945312 GHz','crashed');
INSERT INTO units VALUES(5,2,'beta@example.org',1796905521,1796905561,40.0,30.0,30.0,'Arecibo Radio Observatory','2451234.56789 (Mon Mar 01 01:38:03 1999)','12.345 RA, 4.50 Dec','1.418945312 GHz','crashed');
INSERT INTO units VALUES(6,2,'beta@example.org',1796905591,NULL,NULL,NULL,NULL,'Arecibo Radio Observatory','2451234.56789 (Mon Mar 01 01:38:03 1999)','12.345 RA, 4.50 Dec','1.418945312 GHz',NULL);
INSERT INTO units VALUES(7,1,'alpha@example.org',1796905634,NULL,NULL,0.0,NULL,'Arecibo Radio Observatory','2451234.56789 (Mon Mar 01 01:38:03 1999)','12.345 RA, 4.50 Dec','1.418945312 GHz',NULL);
CREATE TABLE exits(id INTEGER PRIMARY KEY, client INTEGER NOT NULL REFERENCES clients(id), at INTEGER NOT NULL, cause TEXT NOT NULL);
INSERT INTO exits VALUES(1,2,1796905421,'ssh failed: exit 255');
INSERT INTO exits VALUES(2,2,1796905491,'ssh failed: exit 255');
INSERT INTO exits VALUES(3,2,1796905561,'ssh failed: exit 255');
CREATE TABLE totals(id INTEGER PRIMARY KEY, client INTEGER NOT NULL REFERENCES clients(id), at INTEGER NOT NULL, units INTEGER NOT NULL, cpu_hours REAL NOT NULL);
INSERT INTO totals VALUES(1,1,1796904617,41,101.49999999999999999);
INSERT INTO totals VALUES(2,1,1796905232,42,102.49999999999999999);
CREATE INDEX units_by_client ON units(client, finished, ended);
COMMIT;
PRAGMA user_version = 1;
