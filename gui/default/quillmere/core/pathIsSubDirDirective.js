// Warns when the entered folder path lies inside an already configured folder.
angular.module('quillmere.core')
    .directive('pathIsSubDir', function () {
        'use strict';
        return {
            require: 'ngModel',
            link: function (scope, elm, attrs, ctrl) {
                function check(value) {
                    scope.folderPathInfo.parent = null;
                    if (scope.editingExisting) return value;
                    var sep = scope.system && scope.system.pathSeparator || '/';
                    for (var id in scope.folders) {
                        if (isSubDir(scope.folders[id].path, value, sep)) {
                            scope.folderPathInfo.parent = scope.folders[id].label || id;
                            break;
                        }
                    }
                    return value;
                }
                // Parsers see typing; formatters see the path the controller rewrites ("~").
                ctrl.$parsers.unshift(check);
                ctrl.$formatters.push(check);
            }
        };
    });
